// The check of addresses the server fetches for a client: every form of the machine itself, of
// the local network and of the reserved ranges gets the one refusal; public addresses pass with
// the addresses to connect to.

#include <gtest/gtest.h>

#include "util/outside_url.hpp"

namespace mirrowdale::util {
namespace {

TEST(OutsideUrl, EveryNonPublicHostGetsTheOneRefusal) {
    const char* refused[] = {
        "http://0:18725/",
        "http://0.0.0.0:18725/page",
        "http://[::]/",
        "http://127.1/",
        "http://2130706433/",
        "http://0x7f.1/",
        "http://0177.0.0.1/",
        "http://0x7f000001/",
        "http://127.0.0.1:8790/api/settings",
        "http://localhost:18725/page",  // a name that resolves to the machine itself
        "http://LOCALHOST./",
        "http://[::1]/",
        "http://[::ffff:127.0.0.1]/",
        "http://[::ffff:7f00:1]/",
        "http://[::127.0.0.1]/",
        "http://[64:ff9b::7f00:1]/",
        "http://[2002:7f00:1::]/",
        "http://192.168.1.10/v",
        "http://10.0.0.1/",
        "http://172.16.5.4/",
        "http://user:pw@10.0.0.1/",
        "http://169.254.169.254/latest/meta-data",
        "http://[fe80::1]/",
        "http://[fd00::1]/",
        "http://100.64.0.1/",
        "http://224.0.0.1/",
        "http://[ff02::1]/",
        "http://255.255.255.255/",
        "ftp://93.184.215.14/a",
        "file:///etc/passwd",
        "-http://x",
        "http:/93.184.215.14/",
        "http://93.184.215.14\\@127.0.0.1/",
        "http://93.184.215.14:0/",
        "http://93.184.215.14:65536/",
        "http://93.184.215.14:/",
        "http://[fe80::1%25eth0]/",
        "http://%31%32%37.0.0.1/",
        "http://no-such-host.invalid/",
        "http:///path",
        "http://93.184.215.14/a\nERROR: [x] y: z",
        "http://93.184.215.14/a\tb",
        "",
    };
    for (const char* url : refused) {
        auto checked = check_outside_url(url);
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error(), kRefusedUrlText) << url;
    }
}

TEST(OutsideUrl, PublicAddressesPassWithWhereToConnect) {
    // The host keeps its spelling without user part or brackets, while the address is the resolved
    // form: 0x5db8d70e stays as host and connects to 93.184.215.14. Without a port in the address,
    // http gives 80 and https 443.
    struct Case {
        const char* url;
        const char* host;
        std::uint16_t port;
        const char* address;
    } cases[] = {
        {"http://93.184.215.14/watch", "93.184.215.14", 80, "93.184.215.14"},
        {"HTTPS://93.184.215.14:8443?x", "93.184.215.14", 8443, "93.184.215.14"},
        {"https://user@8.8.8.8#frag", "8.8.8.8", 443, "8.8.8.8"},
        {"http://0x5db8d70e/", "0x5db8d70e", 80, "93.184.215.14"},
        {"http://[2606:2800:220:1:248:1893:25c8:1946]:81/", "2606:2800:220:1:248:1893:25c8:1946", 81,
         "2606:2800:220:1:248:1893:25c8:1946"},
        {"http://[::ffff:93.184.215.14]/", "::ffff:93.184.215.14", 80, "::ffff:93.184.215.14"},
    };
    for (const auto& c : cases) {
        auto checked = check_outside_url(c.url);
        ASSERT_TRUE(checked) << c.url;
        EXPECT_EQ(checked->url.host, c.host) << c.url;
        EXPECT_EQ(checked->url.port, c.port) << c.url;
        // Asserted before the first element is read, since indexing an empty vector is undefined.
        ASSERT_EQ(checked->addresses.size(), 1u) << c.url;
        EXPECT_EQ(checked->addresses[0].to_string(), c.address) << c.url;
    }
}

TEST(OutsideUrl, NumericHostsReadAsTheResolverReadsThem) {
    struct Case {
        const char* host;
        const char* address;
    } cases[] = {
        {"0", "0.0.0.0"},
        {"127.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"10.1.2", "10.1.0.2"},
        {"::", "::"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
    };
    for (const auto& c : cases) {
        auto address = numeric_host_address(c.host);
        ASSERT_TRUE(address) << c.host;
        EXPECT_EQ(address->to_string(), c.address) << c.host;
        // The hosts in this table are unspecified, loopback or private addresses, the mapped IPv6
        // form included, so none may count as public.
        EXPECT_FALSE(is_public_address(*address)) << c.host;
    }
    // A name is not numeric and gives no address here, and five parts are one too many for IPv4.
    EXPECT_FALSE(numeric_host_address("example.com"));
    EXPECT_FALSE(numeric_host_address("1.2.3.4.5"));
}

}  // namespace
}  // namespace mirrowdale::util
