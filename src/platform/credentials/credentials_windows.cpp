// The Windows vault: the Credential Manager store (wincred.cpp) over advapi32's
// CredReadW, CredWriteW, CredDeleteW and CredFree.
#include <windows.h>
#include <wincred.h>

#include <vector>
#include <string>

#include "platform/credentials/credentials.h"
#include "platform/credentials/wincred.h"

namespace platform::credentials {
namespace {

using wincred::Credential;

// The layer's strings are UTF-16 as char16_t; the W calls take wchar_t, which is
// the same 16-bit unit on Windows. A copy keeps the terminating zero the calls need.
std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

std::u16string from_wide(const wchar_t* text) {
  if (text == nullptr) return {};
  const std::wstring_view view(text);
  return std::u16string(view.begin(), view.end());
}

class AdvapiCredentials final : public wincred::Api {
 public:
  std::uint32_t read(std::u16string_view target, std::uint32_t type, std::uint32_t flags,
                     Credential& out) override {
    const std::wstring name = wide(target);
    PCREDENTIALW found = nullptr;
    if (!::CredReadW(name.c_str(), type, flags, &found)) return ::GetLastError();
    out.Flags = found->Flags;
    out.Type = found->Type;
    out.TargetName = from_wide(found->TargetName);
    out.Comment = from_wide(found->Comment);
    out.LastWritten = (static_cast<std::uint64_t>(found->LastWritten.dwHighDateTime) << 32) |
                      found->LastWritten.dwLowDateTime;
    out.CredentialBlob.assign(found->CredentialBlob, found->CredentialBlob + found->CredentialBlobSize);
    out.Persist = found->Persist;
    out.TargetAlias = from_wide(found->TargetAlias);
    out.UserName = from_wide(found->UserName);
    ::CredFree(found);
    return wincred::WIN_ERROR_SUCCESS;
  }

  std::uint32_t write(const Credential& credential, std::uint32_t flags) override {
    std::wstring target = wide(credential.TargetName);
    std::wstring comment = wide(credential.Comment);
    std::wstring alias = wide(credential.TargetAlias);
    std::wstring user = wide(credential.UserName);
    std::vector<std::uint8_t> blob = credential.CredentialBlob;
    if (blob.size() > 0xFFFFFFFF) return wincred::WIN_ERROR_INVALID_PARAMETER;
    CREDENTIALW record{};
    record.Flags = credential.Flags;
    record.Type = credential.Type;
    record.TargetName = target.data();
    record.Comment = comment.empty() ? nullptr : comment.data();
    record.CredentialBlobSize = static_cast<DWORD>(blob.size());
    record.CredentialBlob = blob.empty() ? nullptr : blob.data();
    record.Persist = credential.Persist;
    record.TargetAlias = alias.empty() ? nullptr : alias.data();
    record.UserName = user.data();
    if (!::CredWriteW(&record, flags)) return ::GetLastError();
    return wincred::WIN_ERROR_SUCCESS;
  }

  std::uint32_t remove(std::u16string_view target, std::uint32_t type, std::uint32_t flags) override {
    const std::wstring name = wide(target);
    if (!::CredDeleteW(name.c_str(), type, flags)) return ::GetLastError();
    return wincred::WIN_ERROR_SUCCESS;
  }
};

// The Credential Manager is part of every Windows session: no probing needed.
// The facility holds the system's API itself, so that a thread that asks it for a
// store while the process ends never reaches the API's static copy.
class CredentialManagerFacility final : public Facility {
 public:
  std::shared_ptr<Store> current_store() override { return wincred::make_credential_manager_store(api_); }

 private:
  const std::shared_ptr<wincred::Api> api_ = wincred::system_api();
};

}  // namespace

std::shared_ptr<wincred::Api> wincred::system_api() {
  static const std::shared_ptr<Api> api = std::make_shared<AdvapiCredentials>();
  return api;
}

std::shared_ptr<Facility> system_facility() { return std::make_shared<CredentialManagerFacility>(); }

}  // namespace platform::credentials
