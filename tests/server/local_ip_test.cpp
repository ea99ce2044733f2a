/*
 * Checks that address detection gives the source address of a route, and that the network details
 * carry whatever a `hostname` program prints. The fixture narrows PATH to a directory of its own,
 * so each test decides which `hostname` is found, if any. PATH belongs to the whole process, so it
 * is saved before each test and put back after it.
 */
#include "server/local_ip.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace mirrowdale::server {
namespace {

namespace fs = std::filesystem;

TEST(DetectLocalIp, AnswersTheRoutesSourceAddress) {
    EXPECT_EQ(detect_local_ip_towards(boost::asio::ip::make_address_v4("127.0.0.1")), "127.0.0.1");
    // Whatever this machine's network, an answer is a dotted IPv4 address and never the wildcard.
    if (auto ip = detect_local_ip()) {
        boost::system::error_code ec;
        auto parsed = boost::asio::ip::make_address_v4(*ip, ec);
        EXPECT_FALSE(ec) << *ip;
        EXPECT_FALSE(parsed.is_unspecified());
    }
}

// Puts a scripted `hostname` (or none) first on the search path for one test.
class NetworkInfo : public ::testing::Test {
protected:
    void SetUp() override { saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : ""; }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
    void use_only_scripted_hostname(const char* script) {
        if (script) {
            fs::path program = bin_ / "hostname";
            fs::create_directories(bin_);
            // The temporary stream closes at the end of this statement; Linux refuses to execute a
            // file still open for writing.
            std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
            ::chmod(program.c_str(), 0755);
        }
        ::setenv("PATH", bin_.c_str(), 1);
    }

    testing::TempDir dir{"mirrowdale-netinfo"};
    fs::path bin_ = dir / "bin";
    std::string saved_path_;
};

TEST_F(NetworkInfo, HostnameTrimmedAndPortGiven) {
    use_only_scripted_hostname("echo '  desk-01  '");
    auto info = collect_network_info(8790);
    EXPECT_EQ(info["hostname"], "desk-01");
    EXPECT_EQ(info["port"], 8790);
    EXPECT_TRUE(info.contains("local_ip"));
    EXPECT_EQ(info.size(), 3u);
}

TEST_F(NetworkInfo, MissingProgramGivesNullAndFailingOneEmptyText) {
    // The case without a program must come first, since a script once written stays in the
    // directory.
    use_only_scripted_hostname(nullptr);
    EXPECT_TRUE(collect_network_info(1)["hostname"].is_null());
    use_only_scripted_hostname("exit 3");
    EXPECT_EQ(collect_network_info(1)["hostname"], "");
    // The shell's printf turns these octal escapes into the bytes FF FE, which never occur in
    // UTF-8.
    use_only_scripted_hostname("printf '\\377\\376'");
    EXPECT_TRUE(collect_network_info(1)["hostname"].is_null()) << "output that is not UTF-8";
}

}  // namespace
}  // namespace mirrowdale::server
