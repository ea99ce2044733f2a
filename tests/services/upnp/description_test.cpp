// Reading a gateway's device description: which connection service is used, where its control
// point is, and which descriptions are refused.  And the scanner's handling of prefixes, nesting,
// entities and broken markup.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "services/upnp/gateway_client.hpp"
#include "services/upnp/xml_scan.hpp"

namespace mirrowdale::services::upnp {
namespace {

// Both strings are pasted in unescaped, so a case must pass text that is valid inside an element.
// An empty control still yields a controlURL element, only without text.
std::string service(std::string_view type, std::string_view control) {
    return fmt::format("<service><serviceType>{}</serviceType><controlURL>{}</controlURL></service>", type, control);
}

constexpr std::string_view kIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr std::string_view kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";

TEST(GatewayDescription, ChoosesTheConnectionServiceOnTheGatewayItself) {
    struct Case {
        const char* what;
        std::string location;
        std::string body;
        std::string control_url;  // empty: refused, `error` in the message
        std::string error = {};
    };
    const std::string loc = "http://192.168.1.1:5000/rootDesc.xml";
    // The case with both services lists PPP first, so that choosing IP cannot come from document
    // order.
    const Case cases[] = {
        {"relative path", loc, "<root><device>" + service(kIp1, "/ctl/IPConn") + "</device></root>",
         "http://192.168.1.1:5000/ctl/IPConn"},
        {"path without a slash, beside the description", "http://192.168.1.1:5000/igd/desc.xml", service(kIp1, "ctl"),
         "http://192.168.1.1:5000/igd/ctl"},
        {"PPP when there is no IP service", loc, service(kPpp, "/ppp"), "http://192.168.1.1:5000/ppp"},
        {"IP preferred to PPP", loc, service(kPpp, "/ppp") + service(kIp1, "/ip"), "http://192.168.1.1:5000/ip"},
        {"absolute on the same host, another port", loc, service(kIp1, "http://192.168.1.1:49000/c"),
         "http://192.168.1.1:49000/c"},
        {"URLBase on the same host", loc, "<URLBase>http://192.168.1.1:6000/</URLBase>" + service(kIp1, "/c"),
         "http://192.168.1.1:6000/c"},
        {"absolute on another host", loc, service(kIp1, "http://10.0.0.9/c"), "", "points at another host"},
        {"URLBase on another host", loc, "<URLBase>http://10.0.0.9:80</URLBase>" + service(kIp1, "/c"), "",
         "points at another host"},
        {"a name for the gateway's own address", loc, service(kIp1, "http://router.local/c"), "",
         "points at another host"},
        {"no connection service", loc, service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"), "",
         "no WANIPConnection or WANPPPConnection"},
        {"empty control URL", loc, service(kIp1, ""), "", "no WANIPConnection"},
        {"unclosed element", loc, "<root><service><serviceType>" + std::string(kIp1), "", "Malformed XML"},
        {"unterminated tag", loc, "<root><service", "", "Malformed XML"},
        {"other scheme", loc, service(kIp1, "https://192.168.1.1/c"), "", "not an http URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto gateway = gateway_from_description(c.location, "192.168.1.1", c.body);
        if (c.control_url.empty()) {
            // The message is built only when a gateway did come back, so reading its control URL
            // there is valid.
            ASSERT_FALSE(gateway) << gateway->control_url;
            // Only a part of the message has to match, which lets a case give just its telling
            // words.
            EXPECT_NE(gateway.error().find(c.error), std::string::npos) << gateway.error();
        } else {
            ASSERT_TRUE(gateway) << gateway.error();
            EXPECT_EQ(gateway->control_url, c.control_url);
            EXPECT_EQ(gateway->addr, c.location.substr(7, c.location.find('/', 7) - 7));
        }
    }
}

TEST(XmlScan, FindsElementsByLocalName) {
    // The commented-out NewA comes first, so a scanner that looked inside comments would answer
    // "no".
    const std::string xml =
        "<?xml version=\"1.0\"?><!-- <NewA>no</NewA> --><s:Envelope><s:Body><u:R>"
        "<NewA> a &amp; &lt;b&gt; &#65;&#x42; </NewA><NewB/><x><x>inner</x></x></u:R></s:Body></s:Envelope>";
    // Outer blanks are trimmed and entities decoded: 65 and hexadecimal 42 give A and B. The
    // decoded "<b>" stays text and is not taken for a tag.
    EXPECT_EQ(xml_text(xml, "NewA").value(), "a & <b> AB");
    // A self-closed element is present with empty text; a missing one is a successful scan with no
    // value.
    EXPECT_EQ(xml_text(xml, "NewB").value(), "");
    EXPECT_EQ(xml_text(xml, "Missing").value(), std::nullopt);
    // An x inside another x belongs to the outer match and is not listed again.
    auto outer = xml_elements(xml, "x");
    ASSERT_TRUE(outer);
    ASSERT_EQ(outer->size(), 1u);
    EXPECT_EQ(outer->front(), "<x>inner</x>");
    EXPECT_FALSE(xml_text("<a><b>text</a>", "b")) << "an element closed by another's end tag";
    EXPECT_EQ(xml_escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;");
}

}  // namespace
}  // namespace mirrowdale::services::upnp
