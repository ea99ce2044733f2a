// The managed command runner, the judging of probe reports, and the verification procedure driven
// by the stand-in probe.

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "services/lada/command_runner.hpp"
#include "services/lada/lada_fixture.hpp"
#include "services/lada/probe_outcome.hpp"
#include "services/lada/readiness.hpp"
#include "services/lada/verification.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::lada {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using mirrowdale::testing::TempDir;
using namespace std::chrono_literals;
using P = LadaBackendPreference;

// Runs a script through /bin/sh with the managed runner. The default limit of 20 seconds is far
// longer than the short scripts need, so only tests that pass their own limit or leave something
// hanging come near it. Without a cancel flag the command cannot be cancelled.
std::expected<ManagedCommandOutput, ManagedCommandError> shell(const std::string& script,
                                                               std::chrono::nanoseconds limit = 20s,
                                                               std::uint64_t cap = 65536,
                                                               const std::atomic<bool>* cancel = nullptr) {
    ManagedCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.working_dir = fs::temp_directory_path();
    command.limit = limit;
    command.max_output_bytes = cap;
    command.cancel = cancel;
    return run_managed_command(command);
}

// Running or sleeping: a zombie waiting for its new parent to reap it counts as gone.
bool process_alive(const std::string& pid_file) {
    // echo ends the pid with a newline, which has to go before the pid can form part of a path.
    std::string pid = read_file(pid_file);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    const std::string stat = read_file("/proc/" + pid + "/stat");
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain spaces or ")", so the search starts from the end. In "41 (sleep) S 1" the last ")"
    // is at index 9 and the state "S" at 11. A process that is gone has no stat file, which reads
    // as empty text and finds no ")".
    const auto close = stat.rfind(')');
    // The test for an empty pid matters because "/proc//stat" is the system-wide /proc/stat, not
    // the record of a process.
    return !pid.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(LadaCommandRunner, OutputExitAndCaps) {
    // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8 and arrives as
    // U+FFFD. The "1" is the value of OMP_NUM_THREADS that the runner gives its children. Exit
    // status 3 is still a result and not a runner error; only success is false.
    auto ran = shell("printf 'a\\377b'; printf err >&2; echo $OMP_NUM_THREADS; exit 3");
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->stdout_text, "a\uFFFDb1\n");
    EXPECT_EQ(ran->stderr_text, "err");
    EXPECT_EQ(ran->exit_code, 3);
    EXPECT_FALSE(ran->success);

    // The script writes 1,048,576 bytes against a cap of 65,536. The runner keeps the first part
    // and must go on reading the rest: otherwise the pipe would fill up and tr could not finish,
    // yet success is expected.
    auto flood = shell("head -c 1048576 /dev/zero | tr '\\0' x", 20s, 65536);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->stdout_text, std::string(65536, 'x'));
    EXPECT_TRUE(flood->success);

    // The shell kills itself, so there is no exit code at all. That is distinct from a failed
    // start, which is reported as an error below.
    auto killed = shell("kill -9 $$");
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->exit_code);
    EXPECT_FALSE(killed->success);

    ManagedCommand missing;
    missing.program = "/nonexistent/probe";
    missing.working_dir = "/";
    missing.limit = 1s;
    auto spawn = run_managed_command(missing);
    ASSERT_FALSE(spawn);
    EXPECT_EQ(spawn.error().kind, ManagedCommandError::Kind::Spawn);
    EXPECT_TRUE(spawn.error().display().starts_with("failed to spawn managed command: "));
}

TEST(LadaCommandRunner, LeftoverChildrenAreKilledAtExitAndAtTimeout) {
    TempDir dir;
    const std::string left = (dir / "left.pid").string();
    // The program exits at once, leaving a sleeper that holds its standard output.
    auto quick = shell("sleep 30 & echo $! > " + left + "; echo done");
    ASSERT_TRUE(quick);
    // The sleeper keeps the pipe open for 30 seconds, longer than the 20-second limit. A runner
    // that waited for the end of the output would time out, so it has to stop once the program
    // itself exits.
    EXPECT_EQ(quick->stdout_text, "done\n");
    // A killed process does not vanish at once; the pause gives the signal time to take effect.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(process_alive(left));

    const std::string hung = (dir / "hung.pid").string();
    // The second sleep keeps the shell itself busy past 300 ms, so the timeout has to end both the
    // shell and its background child.
    auto slow = shell("sleep 30 & echo $! > " + hung + "; sleep 30", 300ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, ManagedCommandError::Kind::TimedOut);
    EXPECT_EQ(slow.error().display(), "managed command timed out after 0.3 seconds");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(process_alive(hung));
    // Built by hand so that the wording can be checked without waiting 300 seconds; whole seconds
    // keep one decimal.
    const ManagedCommandError long_limit{ManagedCommandError::Kind::TimedOut, {}, 300s};
    EXPECT_EQ(long_limit.display(), "managed command timed out after 300.0 seconds");
}

TEST(LadaCommandRunner, CancelKillsTheGroup) {
    TempDir dir;
    const std::string pid = (dir / "p.pid").string();
    std::atomic<bool> cancel{false};
    // The 200 ms give the shell time to write the pid file, without which there would be no
    // process to check afterwards.
    std::thread setter([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    auto ran = shell("sleep 30 & echo $! > " + pid + "; sleep 30", 30s, 65536, &cancel);
    // Join before the first ASSERT, since returning with a joinable thread would end the process.
    setter.join();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, ManagedCommandError::Kind::Cancelled);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(process_alive(pid));
}

TEST(LadaCommandRunner, ProbeCannotGainPrivileges) {
    // The script prints only the NoNewPrivs line, so a "1" in the output is its value. The flag is
    // inherited across fork and exec, so grep, started by the shell, shows what the runner set.
    auto ran = shell("grep NoNewPrivs /proc/self/status");
    ASSERT_TRUE(ran);
    EXPECT_NE(ran->stdout_text.find("1"), std::string::npos) << ran->stdout_text;
}

// A report that proves CUDA for a CUDA deployment, with changes applied by each case.
json ready_report() {
    return json{{"addon_version", "0.1.0"},
                {"protocol_version", 1},
                {"upstream_revision", kPinnedLadaUpstreamRevision},
                {"revision_compatible", true},
                {"model_revision", kPinnedLadaModelRevision},
                {"model_revision_compatible", true},
                {"weights_ready", true},
                {"requested_backend", "auto"},
                {"active_backend", "cuda"},
                {"ready", true},
                {"backend_evidence", {{"tensor_operation", true}, {"active", "cuda"}}},
                {"model_evidence", {{"model_path_operation", true}}}};
}

ManagedCommandOutput output(const std::string& out, std::optional<int> code = 0, std::string err = {}) {
    // Comparing an empty optional with 0 gives false, so a process ended by a signal, which has no
    // exit code, does not count as a success.
    return {out, std::move(err), code, code == 0};
}

TEST(LadaProbeOutcome, ReadyOnlyWithFullProof) {
    TempDir dir;
    const LadaDeployment d = valid_deployment(dir.path());
    // These folders do not exist, so the judging sees a machine without accelerators whatever
    // hardware runs the test. That matters for the "no accelerator" row: on a machine with a
    // fitting card the blame would go to the runtime, as the install tests expect.
    const AcceleratorRoots empty{dir / "sys", dir / "proc", dir / "dev"};
    LadaReadiness ready = evaluate_lada_probe(output(ready_report().dump()), d, P::Auto, empty);
    EXPECT_EQ(ready.status, LadaState::Ready);
    EXPECT_FALSE(ready.reason);
    EXPECT_EQ(ready.active_backend, LadaBackend::Cuda);
    ASSERT_TRUE(ready.probe_evidence);
    // The report has no "issues" member, so the empty list was added while judging.
    EXPECT_EQ((*ready.probe_evidence)["issues"], json::array());

    struct Case {
        std::string name;
        json change;  // merged into the report
        std::optional<int> code;
        P requested;
        LadaState state;
        std::string reason;
    };
    const std::string identity =
        "The installed LADA protocol, source, or model files failed verification; repair the add-on";
    // Unlike package digests, commit names are compared exactly, so the same revision in capitals
    // is refused.
    std::string upper(kPinnedLadaUpstreamRevision);
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // The report claims to be ready in the first five rows, and each shows a claim that is not
    // enough. The text "true" is not the boolean true, and " why " is trimmed to "why". In "echo
    // differs" the report says "auto" was requested while CUDA was asked for, so it does not
    // answer this request although CUDA is active. In "backend error wins" the concrete error
    // decides both state and text over the listed issue.
    const Case cases[] = {
        {"ready but exit 1", json::object(), 1, P::Auto, LadaState::RuntimeFailure,
         "LADA runtime probe reported ready but exited with status 1"},
        {"upper-case revision", {{"upstream_revision", upper}}, 0, P::Auto, LadaState::RepairRequired, identity},
        {"string proof",
         {{"backend_evidence", {{"tensor_operation", "true"}, {"active", "cuda"}}}, {"reason", " why "}},
         0,
         P::Auto,
         LadaState::RuntimeFailure,
         "why"},
        {"no reason at all",
         {{"backend_evidence", {{"tensor_operation", nullptr}}}},
         0,
         P::Auto,
         LadaState::RuntimeFailure,
         "The LADA runtime probe did not prove an active accelerator"},
        {"echo differs", json::object(), 0, P::Cuda, LadaState::RuntimeFailure,
         "The LADA runtime probe did not prove an active accelerator"},
        {"backend error wins",
         {{"ready", false}, {"backend_error", "cuda init"}, {"issues", {"accelerator_unavailable"}}},
         0,
         P::Auto,
         LadaState::RuntimeFailure,
         "cuda init"},
        {"weights invalid",
         {{"ready", false}, {"issues", {"weights_invalid"}}, {"model_error", "bad weights"}},
         1,
         P::Auto,
         LadaState::RepairRequired,
         "bad weights"},
        {"no accelerator",
         {{"ready", false}, {"issues", {"accelerator_unavailable"}}},
         0,
         P::Auto,
         LadaState::AcceleratorUnavailable,
         "No supported NVIDIA CUDA or Intel XPU accelerator was detected"},
    };
    for (const auto& c : cases) {
        json report = ready_report();
        // A merge patch changes nested objects member by member, and null removes a member. The
        // patch {"backend_evidence": {"tensor_operation": null}} therefore leaves {"active":
        // "cuda"} without its proof.
        report.merge_patch(c.change);
        LadaReadiness r = evaluate_lada_probe(output(report.dump(), c.code), d, c.requested, empty);
        EXPECT_EQ(r.status, c.state) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        // Evidence is kept only with a ready result, so a refused report cannot be taken for proof
        // later.
        EXPECT_FALSE(r.probe_evidence) << c.name;
    }
}

TEST(LadaProbeOutcome, UnreadableOutput) {
    TempDir dir;
    const LadaDeployment d = valid_deployment(dir.path());
    auto empty = evaluate_lada_probe(output("", 2), d, P::Auto);
    // The exit code leads the message, and the parser's own text follows; only the part before it
    // is compared.
    EXPECT_TRUE(empty.reason->starts_with("LADA runtime probe failed with exit code 2: invalid probe response: "))
        << *empty.reason;
    auto signalled = evaluate_lada_probe(output("not json", std::nullopt, "  crash\n"), d, P::Auto);
    // Here there is no exit code, but standard error has text, so that text, trimmed, becomes the
    // reason in place of the parser's complaint.
    EXPECT_EQ(signalled.reason, "LADA runtime probe failed: crash");
    // The report itself is complete and valid, but the whole output has to be one JSON document,
    // so a further line spoils it.
    auto trailing = evaluate_lada_probe(output(ready_report().dump() + "\nmore"), d, P::Auto);
    EXPECT_EQ(trailing.status, LadaState::RuntimeFailure);
}

TEST(LadaVerification, ProbeResultIsJudgedAndPersisted) {
    TempDir dir;
    const fs::path lada = dir / "lada";
    const LadaDeployment d = install_fake_deployment(lada, "ready cuda");
    auto ready = verify_lada_runtime(lada, d, P::Auto, {});
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, LadaState::Ready) << ready->reason.value_or("");
    // The stored record must carry the same verdict that the caller received.
    EXPECT_EQ(parse_lada_readiness(read_file(lada / "readiness.json")), *ready);

    // The requested accelerator differs from the installed one: no probe, the record is written.
    write_file(d.executable.parent_path() / "fake-mode", "sleep");
    auto mismatch = verify_lada_runtime(lada, d, P::Xpu, {});
    EXPECT_EQ(mismatch->reason,
              "The selected accelerator does not match the installed LADA backend; update or repair the add-on");
    // The refusal replaces the earlier ready record and notes the accelerator that was asked for.
    EXPECT_EQ(parse_lada_readiness(read_file(lada / "readiness.json"))->configured_backend, P::Xpu);

    VerifyOptions quick;
    quick.limit = 500ms;
    auto timed_out = verify_lada_runtime(lada, d, P::Cuda, quick);
    EXPECT_EQ(timed_out->status, LadaState::RuntimeFailure);
    EXPECT_EQ(timed_out->reason, "LADA runtime probe timed out after 0.5 seconds");

    // The file is overwritten in place and keeps its execute permission, but it is neither a
    // binary nor a script with an interpreter line, so the system refuses to start it.
    write_file(d.executable, "not a program at all");
    auto spawn = verify_lada_runtime(lada, d, P::Auto, {});
    EXPECT_TRUE(spawn->reason->starts_with("failed to spawn managed command: ")) << *spawn->reason;
}

TEST(LadaVerification, UnwritableDirectoryNeverStartsTheProbe) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    const fs::path lada = dir / "lada";
    const LadaDeployment d = install_fake_deployment(lada, "ready cuda");
    // Without write permission the folder can still be read and the probe could still be started,
    // but no readiness record can be created in it.
    fs::permissions(lada, fs::perms::owner_read | fs::perms::owner_exec);
    auto result = verify_lada_runtime(lada, d, P::Auto, {});
    // Write permission has to come back before the test ends, or the temporary folder could not be
    // emptied.
    fs::permissions(lada, fs::perms::owner_all);
    EXPECT_EQ(result->status, LadaState::RuntimeFailure);
    EXPECT_TRUE(result->reason->starts_with("Failed to create LADA readiness state: ")) << *result->reason;
}

}  // namespace
}  // namespace mirrowdale::services::lada
