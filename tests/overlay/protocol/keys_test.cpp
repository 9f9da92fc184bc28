#include "overlay/protocol/keys.h"

#include <gtest/gtest.h>

#include "tests/overlay/protocol/hex.h"

namespace orvix {
namespace {

using test::hex;

// Values computed independently (Python hashlib/hmac) from the deployment's
// labels; the coordinator and the boards must derive the same bytes.
TEST(NetworkKeys, PinnedDerivations) {
    EXPECT_EQ(deriveNetworkId("0badc0de"), 0x5450849bu);
    const Keys keys = deriveNetworkKeys("0badc0de", 0x5450849bu);
    EXPECT_EQ(hex(keys.EncKey), "a8e7b123a673e322d1ca45d78202f998f21836b7f654fa97c4a7c771a8a167a7");
    EXPECT_EQ(hex(keys.MacKey), "e3af69c9b166f93162290d79cd3fe36314437cc00031a2b2b42f766d4b2db626");
    // The id enters the salt as plain decimal digits: 7 is the one digit "7".
    EXPECT_EQ(hex(deriveNetworkKeys("0badc0de", 7).EncKey),
              "1ca4af27b82916df35fa4d781309d5956b5176bd33b67719fcd1628b276ff59e");
}

TEST(SessionKeys, PinnedDerivationAndSymmetry) {
    Bytes root;
    for (int i = 0; i < 32; ++i) root.push_back(static_cast<std::uint8_t>(i));
    const Bytes a(16, 0x11), b(16, 0x22);
    const SessionKeys keys =
        deriveSessionKeys(root, a, b, "02:00:00:00:00:01", "02:00:00:00:00:02", "p2p");
    EXPECT_EQ(hex(keys.i2r), "cb7d8ca6b5142a0f6c22657f1ce9fc8c1396bc46db936f4b1a5d3145dbd26581");
    EXPECT_EQ(hex(keys.r2i), "a1098f6af2a649c37bc54cd8153a2caed76efaa9f7b183625f7370f2fd60b90b");

    // All three texts empty still leaves both separators: "||" + "|i2r".
    EXPECT_EQ(hex(deriveSessionKeys(root, a, b, "", "", "").i2r),
              "a35b80f71784c42f4cfc76d648a8e8c0598bc3459246bf2152ff56153dba6a13");

    const SessionKeys salts = deriveSessionKeys(root, b, a, "02:00:00:00:00:01", "02:00:00:00:00:02", "p2p");
    const SessionKeys names = deriveSessionKeys(root, a, b, "02:00:00:00:00:02", "02:00:00:00:00:01", "p2p");
    for (const SessionKeys* other : {&salts, &names}) {
        EXPECT_NE(other->i2r, keys.i2r);
        EXPECT_NE(other->r2i, keys.r2i);
    }
}

}  // namespace
}  // namespace orvix
