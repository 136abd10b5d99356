// The list's security descriptor, carried and compared (list_security.h).

#include "win32/list_security.h"

#include <aclapi.h>

#include <cstring>
#include <string>

#include "win32/win32_calls.h"
#include "win32/win32_errors.h"

namespace win32 {
namespace {

class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  ~SecurityDescriptor() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  DWORD readFrom(HANDLE file) {
    return calls().GetSecurityInfo(
        file, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
        &group, &dacl, nullptr, &descriptor);
  }

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
};

bool sameSid(PSID a, PSID b) {
  if (a == nullptr || b == nullptr) return a == b;
  return EqualSid(a, b) != FALSE;
}

bool runningUnderWine() {
  static const bool underWine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return underWine;
}

bool sameAcl(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0;
}

// Errors that mean "this file cannot be given that" (the list is then written
// in place) rather than a failing disk.
bool cannotCarry(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD ||
         error == ERROR_INVALID_OWNER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
}

// The owner of an open file, copied out; empty where the file system keeps
// no owners.
std::string ownerOf(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (calls().GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  std::string sid;
  if (owner != nullptr && IsValidSid(owner))
    sid.assign(static_cast<const char*>(owner), GetLengthSid(owner));
  LocalFree(descriptor);
  return sid;
}

std::string runnersSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  alignas(TOKEN_USER) char buffer[256];
  DWORD size = 0;
  std::string sid;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    if (IsValidSid(user)) sid.assign(static_cast<const char*>(user), GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

bool isAdministratorsOrSystem(const std::string& sid) {
  PSID raw = const_cast<char*>(sid.data());
  return IsWellKnownSid(raw, WinBuiltinAdministratorsSid) || IsWellKnownSid(raw, WinLocalSystemSid);
}

}  // namespace

int carrySecurity(HANDLE list, HANDLE to, bool& matches) {
  matches = false;
  SecurityDescriptor listSecurity;
  if (const DWORD error = listSecurity.readFrom(list)) {
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
      matches = true;
      return 0;
    }
    return codeFor(error);
  }
  SecurityDescriptor newSecurity;
  if (const DWORD error = newSecurity.readFrom(to)) {
    return cannotCarry(error) ? 0 : codeFor(error);
  }
  if (!sameSid(listSecurity.owner, newSecurity.owner) ||
      !sameSid(listSecurity.group, newSecurity.group)) {
    return 0;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  SECURITY_DESCRIPTOR_CONTROL newControl = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(listSecurity.descriptor, &control, &revision) ||
      !GetSecurityDescriptorControl(newSecurity.descriptor, &newControl, &revision)) {
    return 0;
  }
  // Already the list's equal: setting it anyway is not a no-op everywhere
  // (wine turns a set ACL back into a mode that lets more people in).
  if (sameAcl(listSecurity.dacl, newSecurity.dacl) &&
      (control & SE_DACL_PROTECTED) == (newControl & SE_DACL_PROTECTED)) {
    matches = true;
    return 0;
  }
  // A list that inherits from its directory keeps inheriting; one that does
  // not, does not start to.
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  // Wine keeps an ACL that is set on a file, and reads it back as set, but
  // gives the file a mode of its own making (a list of mode 600 in a
  // directory of mode 700 came out as 770): there the list is written in
  // place, which keeps its own mode.
  if (runningUnderWine()) return 0;
  if (const DWORD error = calls().SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr,
                                                  listSecurity.dacl, nullptr)) {
    return cannotCarry(error) ? 0 : codeFor(error);
  }
  // What was set is read back: where the system kept something else, the
  // list is written in place, which keeps its own.
  SecurityDescriptor setSecurity;
  if (const DWORD error = setSecurity.readFrom(to)) return cannotCarry(error) ? 0 : codeFor(error);
  matches = sameAcl(listSecurity.dacl, setSecurity.dacl);
  return 0;
}

bool ownedByAWriterOf(HANDLE file, HANDLE list) {
  const std::string owner = ownerOf(file);
  if (owner.empty()) return true;
  return owner == ownerOf(list) || owner == runnersSid() || isAdministratorsOrSystem(owner);
}

}  // namespace win32
