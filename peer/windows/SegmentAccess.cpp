#include "peer/SegmentAccess.h"

#include <windows.h>

#include <system_error>
#include <vector>

namespace kv::peer {

namespace {

[[noreturn]] void throwLastError(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// The security attributes of every segment this process creates: the token's user as owner and
// as the one entry of a protected DACL, so that nothing of the folder the segment files lie in is
// inherited. The user, not the token's default owner, which for an elevated administrator is the
// Administrators group. Built once, kept for the life of the process: the library keeps only a
// pointer to them.
class OwnerOnly {
  public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            throwLastError("OpenProcessToken");
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user.resize(size);
        const BOOL read = GetTokenInformation(token, TokenUser, user.data(), size, &size);
        const DWORD readError = GetLastError();
        CloseHandle(token);
        if (!read) {
            SetLastError(readError);
            throwLastError("GetTokenInformation");
        }
        const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        ACL* list = reinterpret_cast<ACL*>(acl.data());
        if (!InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION) ||
            !AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, sid) ||
            !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorOwner(&descriptor, sid, FALSE) ||
            !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            throwLastError("segment security descriptor");
        }
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    SECURITY_ATTRIBUTES* get() noexcept { return &attributes; }

  private:
    std::vector<BYTE> user;
    std::vector<BYTE> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
};

}  // namespace

boost::interprocess::permissions ownerOnlyAccess() {
    static OwnerOnly security;
    return boost::interprocess::permissions(security.get());
}

}  // namespace kv::peer
