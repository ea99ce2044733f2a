// Family mode: the lockout schedule and client keys of the PIN record on a hand-moved clock, and
// the routes over real sockets — PIN shape, configure rights, concurrent guessing, and the
// "family_mode" event on the library event stream.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "server/auth/password.hpp"
#include "server/pin_attempts.hpp"
#include "services/events/events.hpp"
#include "support/api_harness.hpp"
#include "support/event_stream_reader.hpp"
#include "support/http_client.hpp"
#include "support/manual_clock.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::settings {
namespace {

using server::PinAttempts;
using server::PinClientKey;
using server::pin_client_key;

using namespace std::chrono_literals;
using util::json;

// Checks the PIN throttle at two levels. The first tests work on PinAttempts directly: a guess
// first reserves its place, then ends as a confirmed failure, a success or a release, and a
// hand-moved clock makes lockouts pass without sleeping. The route tests then post to a running
// server in the same process, so they can compare the HTTP answer with the lock flag in its state,
// the settings.json on disk and the event bus. Order matters there: a PIN is configured before
// locking, and wrong guesses add up until a success or a reset clears them.
PinClientKey lan(const char* address) { return pin_client_key(boost::asio::ip::make_address(address)); }

// Reserves and counts one wrong PIN; answers the wait when the key was refused instead.
std::optional<std::int64_t> wrong_pin(PinAttempts& attempts, const PinClientKey& key) {
    auto outcome = attempts.reserve(key);
    // A refused key has no reservation to confirm, so this return must come before the dereference
    // below. The refusal itself adds nothing to the failure count.
    if (outcome.wait_seconds) return outcome.wait_seconds;
    // The reservation is moved in because confirming ends it: one reserve is settled exactly once.
    attempts.confirm_failure(std::move(*outcome.reservation));
    return std::nullopt;
}

TEST(PinAttempts, LockoutScheduleDoublesToItsCap) {
    // From the sixth failure the wait is 15 s doubled for each further one: the eighth gives 15 *
    // 2 * 2 = 60 s. The twelfth would reach 960 s and is cut to 900, where it stays, as the entry
    // for 40 failures shows.
    const std::pair<std::uint32_t, std::int64_t> schedule[] = {{1, 0},   {5, 0},   {6, 15},  {7, 30},  {8, 60},
                                                              {9, 120}, {10, 240}, {11, 480}, {12, 900}, {40, 900}};
    for (auto [failures, seconds] : schedule) {
        auto lockout = PinAttempts::lockout_after(failures);
        // No lockout comes back as an empty optional, which is read as 0 here so that the free
        // guesses fit the same table.
        EXPECT_EQ(lockout ? lockout->count() : 0, seconds) << failures;
    }
}

TEST(PinAttempts, LockoutWaitsCountAndACorrectPinClears) {
    testing::ManualClock clock;
    PinAttempts attempts(clock);
    const auto key = lan("192.168.1.20");
    // The sixth guess is still admitted and counted; it starts the 15 s lockout that the next call
    // runs into.
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(wrong_pin(attempts, key)) << i;
    EXPECT_EQ(wrong_pin(attempts, key), 16) << "15 s left, written as whole seconds plus one";
    clock.advance(10s);
    // Ten of the 15 seconds are gone, so 5 are left and the answer is 5 + 1 = 6. Being turned away
    // does not restart or lengthen the lockout.
    EXPECT_EQ(attempts.reserve(key).wait_seconds, 6);
    clock.advance(5s);
    // The clock now stands at exactly 15 s after the sixth failure, so this also fixes the
    // boundary: a lockout is over at its last second, not after it.
    EXPECT_FALSE(wrong_pin(attempts, key)) << "the seventh counts once the lockout is over";
    // The seventh failure doubles the lockout to 30 s, reported as 31.
    EXPECT_EQ(attempts.reserve(key).wait_seconds, 31);
    EXPECT_EQ(attempts.failures_of(key.key), 7u);
    EXPECT_FALSE(wrong_pin(attempts, lan("192.168.1.21"))) << "another address has its own record";

    clock.advance(30s);
    auto right = attempts.reserve(key);
    // Asserted rather than expected, because the next line dereferences the reservation.
    ASSERT_TRUE(right.reservation);
    attempts.succeed(std::move(*right.reservation));
    // A success wipes the whole record of seven failures instead of taking one off, so the key has
    // its five free guesses again.
    EXPECT_EQ(attempts.failures_of(key.key), 0u);

    // An attempt that verified nothing is given back whole.
    for (int i = 0; i < 5; ++i) wrong_pin(attempts, key);
    // With five failures counted, this reservation is the one that would start a lockout if it
    // were confirmed.
    auto unverified = attempts.reserve(key);
    attempts.release(std::move(*unverified.reservation));
    EXPECT_EQ(attempts.failures_of(key.key), 5u);
    // The count is back at five and no wait applies, so the released attempt left no trace in
    // either.
    EXPECT_FALSE(attempts.reserve(key).wait_seconds);
}

TEST(PinAttempts, ClientKeysFoldMappedAddressesAndWholeSlash64s) {
    // An IPv6 client usually has a whole /64 to pick addresses from, so a record per address could
    // be left behind by switching to the next one. The first two IPv6 entries differ after the
    // fourth group and share a key; the third differs in the fourth group and gets its own. An
    // IPv4 address mapped into IPv6 must share the record of its plain form.
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:bbbb:cccc:dddd:eeee", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
    };
    for (auto [address, key] : cases) EXPECT_EQ(lan(address).key, key) << address;
    // Loopback is flagged in both address families. The flag travels with the key.
    EXPECT_TRUE(lan("127.0.0.1").host_machine);
    EXPECT_TRUE(lan("::1").host_machine);
    EXPECT_FALSE(lan("192.168.1.20").host_machine);
}

TEST(PinAttempts, AGlobalBudgetBoundsGuessesFromManyAddresses) {
    testing::ManualClock clock;
    PinAttempts attempts(clock);
    auto address = [](int host) { return "10.0." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1); };
    // Each address guesses once, far below its own five free guesses, so a refusal inside this
    // loop could only come from the shared budget being spent too early.
    for (int host = 0; host < int(PinAttempts::kGlobalBudget); ++host)
        ASSERT_FALSE(wrong_pin(attempts, lan(address(host).c_str()))) << host;
    // Spent: every address that has guessed wrong waits, whoever spent it.
    auto waited = attempts.reserve(lan(address(7).c_str())).wait_seconds;
    ASSERT_TRUE(waited);
    // A client's own lockout ends at 900 s, so a wait of more than an hour must come from the
    // global window.
    EXPECT_GT(*waited, 3600);
    // A client with a clean record still gets its attempt, and the desk is never held back.
    EXPECT_FALSE(wrong_pin(attempts, lan("10.9.9.9")));
    // The guess admitted just above put a failure on this address's record, so it now waits like
    // the others.
    EXPECT_TRUE(attempts.reserve(lan("10.9.9.9")).wait_seconds);
    EXPECT_FALSE(attempts.reserve(lan("127.0.0.1")).wait_seconds) << "the desk is not locked out by the network";
    // The clock has not moved since the first guess, so the failures share one instant and one
    // full window takes them all out together.
    clock.advance(PinAttempts::kGlobalWindow);
    EXPECT_FALSE(attempts.reserve(lan(address(7).c_str())).wait_seconds);
}

// One client guessing as fast as its own lockouts allow, for a whole window, neither spends the
// budget of everyone else nor gets more guesses than its lockouts give it.
TEST(PinAttempts, OneClientAloneCannotSpendTheGlobalBudget) {
    testing::ManualClock clock;
    PinAttempts attempts(clock);
    const auto guesser = lan("192.168.1.66");
    std::size_t guesses = 0;
    const auto start = clock.steady_now();
    // Time moves only when the guesser is refused, and each admitted failure past the fifth brings
    // a new lockout, so the loop cannot spin without reaching the end of the window.
    while (clock.steady_now() - start < PinAttempts::kGlobalWindow) {
        if (auto wait = wrong_pin(attempts, guesser)) {
            // The reported wait is already rounded up, so advancing by it always clears the
            // lockout: 16 s for one of 15 s.
            clock.advance(std::chrono::seconds(*wait));
            continue;
        }
        ++guesses;
    }
    EXPECT_LT(guesses, PinAttempts::kGlobalBudget);
    // The climbing lockouts are those after failures 6 to 11, from 15 s to 480 s. A day has 24 * 4
    // = 96 quarter hours, so the bound is 5 + 6 + 96 = 107 guesses.
    EXPECT_LE(guesses, 5u + 6u + 24u * 4u) << "five free, six climbing lockouts, then one per 15 minutes";
    const auto neighbour = lan("192.168.1.67");
    EXPECT_FALSE(wrong_pin(attempts, neighbour));
    // The second guess is the telling one: a neighbour with a failure on its record would be
    // refused here if the budget were spent, while a clean one would get its first attempt
    // regardless.
    EXPECT_FALSE(wrong_pin(attempts, neighbour)) << "a neighbour keeps its own budget";
}

// Sends no credential. The server sees these calls as coming from the host machine, which is why
// configuring family mode works through this helper.
testing::HttpReply post(std::uint16_t port, const std::string& target, const json& body) {
    return testing::http_call(port, testing::make_call("POST", target, {{"content-type", "application/json"}}, body.dump()));
}

// The wrong-PIN record lives as long as the server's state: each route test's server starts
// from an empty one.
class FamilyModeRoutes : public ::testing::Test {};

TEST_F(FamilyModeRoutes, PinIsStoredAsArgon2idAndNeverAnswered) {
    testing::RunningServer server;
    auto configured = post(server.port(), "/api/settings/family-mode", {{"enabled", true}, {"pin", "2468"}});
    ASSERT_EQ(configured.status, 200u) << configured.body;
    json section = json::parse(configured.body);
    // Clients learn that a PIN exists from this derived flag, while the hash itself is left out of
    // the answer.
    EXPECT_EQ(section["has_pin"], true);
    EXPECT_FALSE(section.contains("pin_hash"));

    json file = json::parse(testing::http_get(server.port(), "/api/settings").body);
    EXPECT_FALSE(file["family_mode"].contains("pin_hash"));
    // Read from disk, since the routes hide the hash and could not show how it is stored.
    std::ifstream in(server.data_dir() / "settings.json");
    json stored = json::parse(in);
    const std::string hash = stored["family_mode"]["pin_hash"];
    // The parameters and their separators take 31 characters, then come 22 of salt, one more
    // separator and 43 of hash: 31 + 22 + 1 + 43 = 97. In unpadded base64 that is a 16-byte salt
    // and a 32-byte hash.
    EXPECT_EQ(hash.size(), 97u);
    EXPECT_TRUE(std::regex_match(hash, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
        << hash;

    auto status = json::parse(testing::http_get(server.port(), "/api/settings/family-mode").body);
    // Comparing the whole object also catches an added key. It shows two defaults as well:
    // auto_lock_on_start is true without being sent, and enabling family mode does not lock it.
    EXPECT_EQ(status, json::parse(R"({"auto_lock_on_start":true,"enabled":true,"has_pin":true,"is_locked":false})"));

    // A new PIN is four digits or more; nothing of a refused request is stored.
    for (const char* pin : {"123", "abcd", "12 34", "\u00e9\u00e9\u00e9\u00e9", "１２３４"}) {
        // Each body also tries to turn family mode off, so a request applied in part would show in
        // the enabled check after the loop. The last two PINs have four characters but no ASCII
        // digits, so neither length nor Unicode digits are enough.
        auto refused = post(server.port(), "/api/settings/family-mode", {{"pin", pin}, {"enabled", false}});
        EXPECT_EQ(refused.status, 400u) << pin;
        EXPECT_EQ(json::parse(refused.body)["detail"], "PIN must be at least 4 digits") << pin;
    }
    EXPECT_EQ(json::parse(testing::http_get(server.port(), "/api/settings/family-mode").body)["enabled"], true);
    // Four is a minimum and not a fixed length, and leading zeros are fine because the PIN is sent
    // as text.
    EXPECT_EQ(post(server.port(), "/api/settings/family-mode", {{"pin", "0000123"}}).status, 200u);
}

// A PIN stored before the digit rule keeps working.
TEST_F(FamilyModeRoutes, AnOlderPinThatIsNotDigitsStillUnlocks) {
    testing::RunningServer server;
    auto hash = server::hash_password("abcd");
    ASSERT_TRUE(hash);
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the unlock request needs it.
        std::ofstream(server.data_dir() / "settings.json")
            << json{{"family_mode", {{"enabled", true}, {"pin_hash", *hash}}}}.dump();
    }
    // The lock is a flag in the server's memory and not part of settings.json, so it is set here
    // directly.
    server.state()->family_mode_locked.store(true);
    auto unlocked = post(server.port(), "/api/settings/family-mode/unlock", {{"pin", "abcd"}});
    EXPECT_EQ(unlocked.status, 200u) << unlocked.body;
}

// While locked, the desk too passes the lock only with the PIN: turning family mode off, a new
// PIN, no lock at the next start, and marking a directory family-safe. Wrong PINs there count
// with the unlock's.
TEST_F(FamilyModeRoutes, WhileLockedChangesPastTheLockNeedTheCurrentPin) {
    testing::RunningServer server;
    // Family mode is still unlocked, so this first PIN needs no current_pin.
    ASSERT_EQ(post(server.port(), "/api/settings/family-mode", {{"enabled", true}, {"pin", "2468"}}).status, 200u);
    auto folder = server.data_dir() / "kids";
    std::filesystem::create_directories(folder);
    {
        // The inner block ends the life of this connection before the next request goes out.
        auto conn = server.state()->libraries->primary()->pool.get();
        ASSERT_TRUE(conn);
        // The directory starts as not family-safe, so marking it later is a real change past the
        // lock.
        ASSERT_TRUE(conn->get().exec(
            fmt::format("INSERT INTO watch_directories (id, path, name, family_safe) VALUES (5, '{}', 'kids', 0)",
                        folder.string())));
    }
    ASSERT_EQ(post(server.port(), "/api/settings/family-mode/lock", json::object()).status, 200u);
    auto stored = [&] {
        std::ifstream in(server.data_dir() / "settings.json");
        return json::parse(in)["family_mode"];
    };
    // This copy includes pin_hash, so comparing against it later also proves that the PIN was not
    // replaced.
    const json before = stored();
    auto patch_directory = [&](const json& body) {
        return testing::http_call(
            server.port(),
            testing::make_call("PATCH", "/api/directories/5", {{"content-type", "application/json"}}, body.dump()));
    };

    const json passes[] = {{{"enabled", false}},
                           {{"pin", "0000"}},
                           {{"auto_lock_on_start", false}},
                           {{"enabled", false}, {"pin", "0000"}}};
    for (const auto& body : passes) {
        // No current_pin is sent, which is answered with its own message and is not counted as a
        // wrong guess. If it were, the six wrong PINs further down would hit the lockout sooner.
        auto refused = post(server.port(), "/api/settings/family-mode", body);
        EXPECT_EQ(refused.status, 403u) << body.dump();
        EXPECT_EQ(json::parse(refused.body)["detail"], "The current PIN is required while family mode is locked");
    }
    auto marked = patch_directory({{"family_safe", true}});
    EXPECT_EQ(marked.status, 403u) << marked.body;
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(server.state()->family_mode_locked.load());

    // Locking harder needs nothing.
    EXPECT_EQ(post(server.port(), "/api/settings/family-mode", {{"enabled", true}}).status, 200u);
    // Taking the mark away can only hide more from a locked client, so it needs no PIN, unlike
    // setting it.
    EXPECT_EQ(patch_directory({{"family_safe", false}}).status, 200u);

    // Wrong current PINs are counted as unlock's are: five free, the sixth locks the desk out.
    for (int i = 0; i < 3; ++i) {
        auto wrong = post(server.port(), "/api/settings/family-mode", {{"enabled", false}, {"current_pin", "1111"}});
        EXPECT_EQ(wrong.status, 403u);
        EXPECT_EQ(json::parse(wrong.body)["detail"], "Invalid PIN");
    }
    // The fourth wrong PIN, this time through the directory route. The fifth goes to unlock and
    // the sixth to the settings route, so the three places must share one record for the lockout
    // to start on time.
    EXPECT_EQ(patch_directory({{"family_safe", true}, {"current_pin", "1111"}}).status, 403u);
    EXPECT_EQ(post(server.port(), "/api/settings/family-mode/unlock", {{"pin", "1111"}}).status, 403u);
    EXPECT_EQ(post(server.port(), "/api/settings/family-mode", {{"pin", "0000"}, {"current_pin", "1111"}}).status,
              403u);
    // This PIN is the right one, yet the answer is 429: the wait is checked before the PIN.
    auto waiting = post(server.port(), "/api/settings/family-mode", {{"enabled", false}, {"current_pin", "2468"}});
    EXPECT_EQ(waiting.status, 429u) << waiting.body;
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(server.state()->family_mode_locked.load());
    // Clears the lockout begun by the sixth wrong PIN; without this the requests below would be
    // answered 429 too.
    server.state()->pin_attempts->reset();

    // With the PIN each goes through.
    EXPECT_EQ(patch_directory({{"family_safe", true}, {"current_pin", "2468"}}).status, 200u);
    auto changed = post(server.port(), "/api/settings/family-mode", {{"pin", "13579"}, {"current_pin", "2468"}});
    EXPECT_EQ(changed.status, 200u) << changed.body;
    EXPECT_TRUE(server.state()->family_mode_locked.load()) << "a new PIN changes nothing in the lock";
    // The PIN was changed one request earlier, so the lock now opens with the new one. Turning
    // family mode off also clears the lock flag.
    auto off = post(server.port(), "/api/settings/family-mode", {{"enabled", false}, {"current_pin", "13579"}});
    EXPECT_EQ(off.status, 200u) << off.body;
    EXPECT_FALSE(server.state()->family_mode_locked.load());
    // Unlocked, the desk configures freely again.
    EXPECT_EQ(post(server.port(), "/api/settings/family-mode", {{"pin", "8642"}}).status, 200u);
}

TEST_F(FamilyModeRoutes, ConfigureOnlyFromTheHostMachine) {
    testing::ApiHarness h;
    // Compares raw bytes instead of parsed JSON, so even a rewrite with equal content but other
    // formatting would show. A file that does not exist reads as an empty string.
    auto file_text = [&] {
        std::ifstream in(h.data_dir() / "settings.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = file_text();
    // The user has write access and gets a valid token, so the refusal can only be about where the
    // request comes from.
    const auto id = h.add_user("ana", "Sunflower7", "local_network", true);
    server::Claims claims;
    claims.user_id = id;
    claims.username = "ana";
    claims.access_level = "local_network";
    claims.can_write = true;
    // Far in the future, so an expired token cannot be the cause of the refusal.
    claims.exp = 4102444800;
    auto refused = h.send_json("POST", "/api/settings/family-mode", {{"enabled", false}}, "192.168.1.20", h.token_for(claims));
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(testing::body_json(refused)["detail"], "Family mode configuration is only accessible from localhost");
    EXPECT_EQ(file_text(), before);
}

TEST_F(FamilyModeRoutes, ConcurrentWrongPinsCannotOutrunTheLockout) {
    testing::RunningServer server;
    ASSERT_EQ(post(server.port(), "/api/settings/family-mode", {{"enabled", true}, {"pin", "97531"}}).status, 200u);
    // The threads only count; the comparison with the expected numbers waits until they are
    // joined.
    std::atomic<int> forbidden{0}, waited{0}, other{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 20; ++i) {
        // The loop variable is captured by value because it changes while the thread runs. The
        // rest is captured by reference, which is sound because the threads are joined before
        // those objects go away.
        guessers.emplace_back([&, i] {
            auto r = post(server.port(), "/api/settings/family-mode/unlock", {{"pin", "0000" + std::to_string(i)}});
            (r.status == 403 ? forbidden : r.status == 429 ? waited : other)++;
        });
    }
    for (auto& t : guessers) t.join();
    // This holds only because a guess is reserved before its PIN is verified. Counting after
    // verification would let many of the 20 requests pass the check together. The other 20 - 6 =
    // 14 are told to wait.
    EXPECT_EQ(forbidden.load(), 6) << "five free guesses, and the sixth that locks the address out";
    EXPECT_EQ(waited.load(), 14);
    EXPECT_EQ(other.load(), 0);
    auto right = post(server.port(), "/api/settings/family-mode/unlock", {{"pin", "97531"}});
    EXPECT_EQ(right.status, 429u) << "the right PIN is not even verified during a lockout";
}

TEST_F(FamilyModeRoutes, EveryLockChangeIsAnnouncedOnTheLibraryStream) {
    testing::RunningServer server;
    ASSERT_EQ(post(server.port(), "/api/settings/family-mode", {{"enabled", true}, {"pin", "2468"}}).status, 200u);
    auto& bus = *server.state()->events;
    {
    // The reader is opened before the first lock change so that the change finds it subscribed.
    // The block around it closes the connection before the subscriber count is checked at the end.
    testing::EventStreamReader events(server.port());
    ASSERT_EQ(events.status(), 200u);

    auto locked = post(server.port(), "/api/settings/family-mode/lock", json::object());
    EXPECT_EQ(json::parse(locked.body), json::parse(R"({"is_locked":true,"success":true})"));
    // Picks by type, so other events on the shared stream do not disturb the order expected here.
    auto frame = events.next_of_type("family_mode");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["data"], json::parse(R"({"is_locked":true})"));
    EXPECT_TRUE(server.state()->family_mode_locked.load());

    // A failed unlock must not be announced as a lock change: the next family_mode frame read
    // below has to be the one from the successful unlock.
    EXPECT_EQ(post(server.port(), "/api/settings/family-mode/unlock", {{"pin", "1111"}}).status, 403u);
    auto unlocked = post(server.port(), "/api/settings/family-mode/unlock", {{"pin", "2468"}});
    EXPECT_EQ(json::parse(unlocked.body), json::parse(R"({"is_locked":false,"success":true})"));
    frame = events.next_of_type("family_mode");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["data"]["is_locked"], false);

    // Disabling from the desk unlocks and says so, even when nothing was locked.
    ASSERT_EQ(post(server.port(), "/api/settings/family-mode", {{"enabled", false}}).status, 200u);
    // The lock was already open, so this frame comes from the request to disable and not from a
    // change of the flag.
    frame = events.next_of_type("family_mode");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["data"]["is_locked"], false);
    }
    // The stream's session ends at its next frame once the reader has gone.
    for (int i = 0; i < 200 && bus.library_events.subscriber_count() > 0; ++i) {
        // Gives the session something to write, which is when it finds out that its reader has
        // left.
        services::broadcast_event(bus.library_events, "bye", nullptr);
        // 200 rounds of 25 ms bound the wait at about five seconds; the loop ends earlier once the
        // subscriber is gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(bus.library_events.subscriber_count(), 0u);
}

TEST_F(FamilyModeRoutes, UnlockWithoutAStoredPin) {
    testing::RunningServer server;
    // Locking asks neither for a stored PIN nor for family mode to be enabled first.
    ASSERT_EQ(post(server.port(), "/api/settings/family-mode/lock", json::object()).status, 200u);
    // Eight rounds, because the seventh would be answered 429 if these attempts were counted like
    // wrong PINs.
    for (int i = 0; i < 8; ++i) {
        auto r = post(server.port(), "/api/settings/family-mode/unlock", {{"pin", "1234"}});
        ASSERT_EQ(r.status, 400u) << "never counted as a wrong PIN";
        EXPECT_EQ(json::parse(r.body)["detail"], "No PIN has been configured for family mode");
    }
    // A PIN sent as a number fails on the shape of the body, with 422, before the question of a
    // stored PIN comes up.
    EXPECT_EQ(post(server.port(), "/api/settings/family-mode/unlock", {{"pin", 1234}}).status, 422u);
}

}  // namespace
}  // namespace mirrowdale::routes::settings
