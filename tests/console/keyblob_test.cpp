// The key blob held to bytes computed outside the library
// (tests/vectors/make_vectors.py): the blob key of one machine id and a blob
// the station would have written for it.
#include "console/keyblob.h"

#include <gtest/gtest.h>

#include "tests/console/blob_writer.h"
#include "tests/console/temp_dir.h"
#include "tests/overlay/protocol/hex.h"

namespace orvix::console::testing {
namespace {

const std::string kMachine = "0123456789abcdef0123456789abcdef";

// "OVK1", version 1, the nonce 30..3b, then "0123456789abcdef01" sealed with
// its tag under the blob key below.
const char* const kBlob =
    "4f564b3101303132333435363738393a3b78dea83a9cb459f96bdabe50af3ff27e4e5d6f4b854347751007fa4c"
    "317ee1d9a924";

TEST(KeyBlob, KeyAndBlobMatchAnOutsideComputation) {
    const Bytes key = keyBlobKey(kMachine);
    EXPECT_EQ(test::hex(key), "a16011dc2fc424445d087a8cbe6ed3e3bb3d651f8d4db6406f3cc2fc2bbb0f05");
    // The tests' own blob writer derives the same key.
    EXPECT_EQ(testBlobKey(kMachine), key);
    EXPECT_EQ(openKeyBlob(test::unhex(kBlob), key), "0123456789abcdef01");

    TempDir dir;
    writeFile(dir.file("activation.keybin"), test::unhex(kBlob));
    std::string found;
    EXPECT_EQ(findKeyBlob({{dir.file("missing.keybin")}, {dir.file("activation.keybin")}}, kMachine, found),
              "0123456789abcdef01");
    EXPECT_EQ(found, dir.file("activation.keybin"));
}

}  // namespace
}  // namespace orvix::console::testing
