// The segments a peer creates are open to their creator alone: each segment's security descriptor
// names the token's user as owner and grants nobody else access. (Wine does not enforce
// descriptors, so they are read back.)

#include <gtest/gtest.h>
#include <windows.h>
// (after windows.h, which it needs)
#include <sddl.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <string>
#include <vector>

#include "peer/Peer.h"
#include "segments/SegmentName.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

namespace bip = boost::interprocess;

constexpr const char* kLocalSystem = "S-1-5-18";

std::string sidText(PSID sid) {
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) return "?";
    std::string r(text);
    LocalFree(text);
    return r;
}

std::vector<BYTE> currentUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
    CloseHandle(token);
    return user;
}

std::vector<BYTE> segmentSecurity(const std::string& name) {
    const bip::shared_memory_object segment(bip::open_only, name.c_str(), bip::read_only);
    const HANDLE h = segment.get_mapping_handle().handle;
    constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    GetKernelObjectSecurity(h, kWhat, nullptr, 0, &size);
    std::vector<BYTE> descriptor(size);
    if (size == 0 || !GetKernelObjectSecurity(h, kWhat, descriptor.data(), size, &size)) return {};
    return descriptor;
}

TEST(SegmentSecurity, BothSegmentsAreOpenToTheCreatingUserAlone) {
    const std::vector<BYTE> user = currentUser();
    ASSERT_FALSE(user.empty());
    const PSID self = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;

    const std::string instance = uniqueInstanceName("security");
    const peer::PeerSegments segments(instance);
    for (const char* suffix : {kControlSegmentSuffix, kOutputSegmentSuffix}) {
        SCOPED_TRACE(suffix);
        std::vector<BYTE> descriptor = segmentSecurity(segmentName(instance, suffix));
        ASSERT_FALSE(descriptor.empty()) << GetLastError();
        const PSECURITY_DESCRIPTOR sd = descriptor.data();

        PSID owner = nullptr;
        BOOL ownerDefaulted = FALSE;
        ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &ownerDefaulted));
        ASSERT_NE(owner, nullptr);
        EXPECT_TRUE(EqualSid(owner, self)) << "owner is not the token's user";

        BOOL present = FALSE, defaulted = FALSE;
        ACL* dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
        ASSERT_TRUE(present);
        ASSERT_NE(dacl, nullptr) << "a null DACL grants everyone everything";
        // Wine reports the file's Unix mode as a DACL, with Local System always in it; Windows
        // gives back the one entry written. Nobody else may be named, Everyone least of all.
        bool userAllowed = false;
        for (WORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, &ace));
            const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            const PSID sid = const_cast<DWORD*>(&entry->SidStart);
            SCOPED_TRACE("entry " + std::to_string(i) + ": " + sidText(sid));
            EXPECT_EQ(entry->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            const bool isUser = EqualSid(sid, self) != 0;
            EXPECT_TRUE(isUser || sidText(sid) == kLocalSystem) << "access for another account";
            userAllowed = userAllowed || (isUser && entry->Mask != 0);
        }
        EXPECT_TRUE(userAllowed);
    }
}

}  // namespace
}  // namespace kv::test
