/*
 * Checks that the adapter library's entry points resolve all or not at all, and that an identity
 * gives an index only if such an interface exists. The module is unloaded last, because the
 * resolved pointers lead into it.
 */
#include "overlay/client/tun_loader.h"

#include <gtest/gtest.h>

#include "overlay/client/process.h"

namespace orvix {
namespace {

// The test programs are built beside the libraries.
std::string besideTests(const std::string& file) { return executableDir() + "/" + file; }

TEST(TunLoader, TheAdapterLibraryBesideTheProgramsHasAllTwelveEntryPoints) {
    void* module = loadTunLibrary();
    ASSERT_NE(module, nullptr);
    TunEntryPoints entry;
    EXPECT_TRUE(resolveTunEntryPoints(module, entry));
    EXPECT_NE(entry.getAdapterLuid, nullptr);
    ASSERT_NE(entry.getRunningDriverVersion, nullptr);
    EXPECT_NE(entry.getRunningDriverVersion(), 0u);
    unloadTunLibrary(module);
}

TEST(TunLoader, ALibraryWithoutTheVersionQueryIsRefusedAndNothingIsKept) {
    void* module = loadTunLibraryFrom(besideTests("liborvixtun_partial.so"));
    ASSERT_NE(module, nullptr);
    TunEntryPoints entry;
    EXPECT_FALSE(resolveTunEntryPoints(module, entry));
    // A failed resolve clears the pointers it had found, so no caller can use half a library.
    EXPECT_EQ(entry.createAdapter, nullptr);
    EXPECT_EQ(entry.sendPacket, nullptr);
    EXPECT_EQ(entry.getAdapterLuid, nullptr);
    unloadTunLibrary(module);
}

TEST(TunLoader, AnIdentityWithoutAnInterfaceGivesNoIndex) {
    std::uint32_t index = 77;
    EXPECT_FALSE(interfaceIndexFromLuid(0, index));
    // 0x100000000 is 2^32 and becomes 0 if cut to 32 bits. The 77 must survive each failed lookup.
    EXPECT_FALSE(interfaceIndexFromLuid(0x100000000ull, index));
    EXPECT_FALSE(interfaceIndexFromLuid(999999, index));
    EXPECT_EQ(index, 77u);
    EXPECT_TRUE(interfaceIndexFromLuid(1, index));  // loopback is always 1
    EXPECT_EQ(index, 1u);
}

}  // namespace
}  // namespace orvix
