// ValidateInSmm against the platform model's SMM communication protocol and BIOS Guard handler:
// how an image is cut into chunks, what each message carries, and how failures end it.
#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

#include "tests/capsule/capsule_fixture.h"

namespace capsule_test {
namespace {

using sim::capsule::SmmCall;
using sim::capsule::SmmOptions;
using sim::capsule::SmmValidationModel;

// Runs ValidateInSmm against a modelled SMM handler and checks the messages that arrive there. An
// image goes out as function 1 messages, one for each chunk, and a closing function 0 message asks
// for the verdict on the whole. The outcome of the protocol lookup is kept, so it matters which
// models are present at the first call. Pattern adds the 64 KiB block number to each byte, so
// swapped chunks show up: byte 0 is 0 and byte 65536 is 1.
Bytes Pattern(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
  return b;
}

class SmmValidateTest : public CapsuleTest {
 protected:
  // The extra byte keeps the pointer usable for an empty image, which would otherwise risk being
  // refused as null. The size passed on is still that of the original image.
  EFI_STATUS Validate(const Bytes& image) {
    Bytes copy = image;
    copy.push_back(0);  // never an empty allocation
    sim::DriverScope driver(platform());
    return ValidateInSmm(copy.data(), image.size());
  }
};

TEST_F(SmmValidateTest, ImageTravelsInChunksOfAtMost64KiBThenIsValidatedWhole) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;  // offset, length
  };
  // The sizes sit around the 65536 boundary. 65537 needs a second chunk of one byte at offset
  // 65536, and 3 * 65536 + 5 leaves 5 bytes at offset 196608.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {{0, 1}}},
      {65535, {{0, 65535}}},
      {65536, {{0, 65536}}},
      {65537, {{0, 65536}, {65536, 1}}},
      {3 * 65536 + 5, {{0, 65536}, {65536, 65536}, {131072, 65536}, {196608, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto smm = std::make_shared<SmmValidationModel>();
    PowerOn({smm});
    const Bytes image = Pattern(c.size);
    EXPECT_EQ(Validate(image), EFI_SUCCESS);

    const std::vector<SmmCall>& calls = smm->Calls();
    // One more call than chunks, for the closing function 0. An empty image therefore still makes
    // one call.
    ASSERT_EQ(calls.size(), c.chunks.size() + 1);
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].HeaderGuid, BIOS_GUARD_SMM_HANDLER_GUID);
      EXPECT_EQ(calls[i].MessageLength, 48u);
      // The status field is filled with an error before sending, so a handler that never writes an
      // answer cannot pass for success.
      EXPECT_EQ(calls[i].StatusBefore, 0xA000000000000002ull);
      // The size is the same for short chunks and for the closing message. It equals 65536 + 48 +
      // 24: a full chunk, the message, and a header of a 16-byte GUID and an 8-byte length.
      EXPECT_EQ(calls[i].CommSize, 65608u);
    }
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(calls[i].Function, 1u);
      EXPECT_TRUE(calls[i].AddressIsChunk);
      EXPECT_EQ(calls[i].Offset, c.chunks[i].first);
      EXPECT_EQ(calls[i].Length, c.chunks[i].second);
    }
    const SmmCall& last = calls.back();
    EXPECT_EQ(last.Function, 0u);
    EXPECT_EQ(last.Offset, c.size) << "function 0 carries the image size";
    EXPECT_NE(last.Address, 0u);
    ASSERT_EQ(smm->ValidatedImages().size(), 1u);
    // The handler's reassembled copy must match, which catches wrong chunk contents that offsets
    // and lengths alone would not show.
    EXPECT_EQ(smm->ValidatedImages()[0], image);
  }
}

TEST_F(SmmValidateTest, TheHandlersAnswerIsTheResult) {
  auto smm = std::make_shared<SmmValidationModel>();
  PowerOn({smm});
  // The verdict changes between two calls on the same platform, so a refusal must not be
  // remembered.
  smm->SetVerdict(EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Validate(Pattern(100)), EFI_SECURITY_VIOLATION);
  smm->SetVerdict(EFI_SUCCESS);
  EXPECT_EQ(Validate(Pattern(100)), EFI_SUCCESS);
}

TEST_F(SmmValidateTest, ARefusedChunkEndsTheValidation) {
  SmmOptions options;
  // The chunk number counts from 0, so the second of three chunks is refused and two calls are
  // recorded.
  options.RefuseChunk = std::make_pair(size_t{1}, EFI_ACCESS_DENIED);
  auto smm = std::make_shared<SmmValidationModel>(options);
  PowerOn({smm});
  EXPECT_EQ(Validate(Pattern(3 * 65536)), EFI_ACCESS_DENIED);
  ASSERT_EQ(smm->Calls().size(), 2u) << "no further chunk and no validation";
  EXPECT_TRUE(smm->ValidatedImages().empty());
}

TEST_F(SmmValidateTest, ACommunicationErrorIsTheResult) {
  SmmOptions options;
  options.CommunicateFailure = EFI_DEVICE_ERROR;
  auto smm = std::make_shared<SmmValidationModel>(options);
  PowerOn({smm});
  // 70000 bytes need two chunks, yet only one call is made: the first failure ends the sending.
  EXPECT_EQ(Validate(Pattern(70000)), EFI_DEVICE_ERROR);
  EXPECT_EQ(smm->Calls().size(), 1u);
}

TEST_F(SmmValidateTest, AMissingSmmCommunicationProtocolDisablesValidationForGood) {
  auto smm = std::make_shared<SmmValidationModel>();
  PowerOn();
  EXPECT_EQ(Validate(Pattern(10)), EFI_NOT_FOUND) << "the first attempt returns the locate error";
  // The protocol appearing later changes nothing: it is never looked up again.
  smm->Install(platform());
  models_.push_back(smm);
  // Later calls return the fixed error instead of the locate error, so the two statuses tell a
  // first failure from a disabled state. An empty image gets the same answer.
  EXPECT_EQ(Validate(Pattern(10)), static_cast<EFI_STATUS>(0xA000000000000002ull));
  EXPECT_EQ(Validate(Bytes{}), static_cast<EFI_STATUS>(0xA000000000000002ull));
  EXPECT_TRUE(smm->Calls().empty());
  EXPECT_EQ(TraceCount("LocateProtocol"), 1u);
}

TEST_F(SmmValidateTest, ProtocolIsLookedUpOnce) {
  auto smm = std::make_shared<SmmValidationModel>();
  PowerOn({smm});
  EXPECT_EQ(Validate(Pattern(10)), EFI_SUCCESS);
  EXPECT_EQ(Validate(Pattern(10)), EFI_SUCCESS);
  EXPECT_EQ(TraceCount("LocateProtocol"), 1u);
}

TEST_F(SmmValidateTest, UnusableArgumentsOrNoWorkBufferSendNothing) {
  auto smm = std::make_shared<SmmValidationModel>();
  PowerOn({smm}, /*workBuffer=*/false);
  EXPECT_EQ(Validate(Pattern(10)), EFI_OUT_OF_RESOURCES);
  // Powered on again with a work buffer, so that the null image is the only thing left to refuse.
  PowerOn({smm});
  {
    sim::DriverScope driver(platform());
    // Called directly because Validate never passes a null pointer.
    EXPECT_EQ(ValidateInSmm(nullptr, 10), EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(smm->Calls().empty());
}

}  // namespace
}  // namespace capsule_test
