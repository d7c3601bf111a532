// The Credential Manager store over the small layer of wincred.h. It calls no
// system function itself, so it builds and runs its tests on every operating
// system; only the layer's advapi32 side belongs to the Windows build.
#include <optional>
#include <string>

#include "base/utf8.h"
#include "platform/credentials/wincred.h"

namespace platform::credentials::wincred {
namespace {

constexpr std::uint32_t NO_FLAGS = 0;

[[noreturn]] void fail(const char* call, std::uint32_t error) {
  throw VaultError(std::string(call) + " failed with Windows error " + std::to_string(error));
}

// UTF-16 code units from `blob` in the given byte order; nothing when they do not
// form valid UTF-16.
std::optional<std::u16string> utf16_units(const std::uint8_t* data, std::size_t size, bool big_endian) {
  if (size % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(size / 2);
  for (std::size_t i = 0; i < size; i += 2) {
    const unsigned lo = big_endian ? data[i + 1] : data[i];
    const unsigned hi = big_endian ? data[i] : data[i + 1];
    units.push_back(static_cast<char16_t>(hi << 8 | lo));
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return units;
}

class CredentialManagerStore final : public Store {
 public:
  explicit CredentialManagerStore(std::shared_ptr<Api> api) : api_(std::move(api)) {}

  StoreKind kind() const override { return StoreKind::kWindowsCredentialManager; }

  std::optional<std::string> get_secret(std::string_view service, std::string_view user) override {
    const std::u16string user16 = to_utf16(user);
    std::optional<Credential> record = read(to_utf16(service));
    if (!record || record->UserName != user16) record = read(compat_name(user16, service));
    if (!record) return std::nullopt;
    return decode_blob(record->CredentialBlob);
  }

  void set_secret(std::string_view service, std::string_view user, std::string_view secret) override {
    const std::u16string service16 = to_utf16(service);
    // Whatever the main record holds moves aside first, under its own user name.
    if (std::optional<Credential> existing = read(service16)) {
      write(compat_name(existing->UserName, service), existing->UserName,
            decode_blob(existing->CredentialBlob));
    }
    write(service16, to_utf16(user), secret);
  }

  void delete_secret(std::string_view service, std::string_view user) override {
    const std::u16string user16 = to_utf16(user);
    bool deleted = false;
    for (const std::u16string& target : {to_utf16(service), compat_name(user16, service)}) {
      const std::optional<Credential> record = read(target);
      if (!record || record->UserName != user16) continue;
      const std::uint32_t err = api_->remove(target, WIN_CRED_TYPE_GENERIC, NO_FLAGS);
      if (err != WIN_ERROR_SUCCESS && err != WIN_ERROR_NOT_FOUND) fail("CredDeleteW", err);
      deleted = true;
    }
    if (!deleted) throw NotFound("no such record in the Credential Manager");
  }

 private:
  static std::u16string compat_name(std::u16string_view user16, std::string_view service) {
    return std::u16string(user16) + u"@" + to_utf16(service);
  }

  std::optional<Credential> read(std::u16string_view target) {
    Credential record;
    const std::uint32_t err = api_->read(target, WIN_CRED_TYPE_GENERIC, NO_FLAGS, record);
    if (err == WIN_ERROR_NOT_FOUND) return std::nullopt;
    if (err != WIN_ERROR_SUCCESS) fail("CredReadW", err);
    return record;
  }

  void write(std::u16string target, std::u16string user, std::string_view text) {
    Credential record;
    record.Flags = 0;
    record.Type = WIN_CRED_TYPE_GENERIC;
    record.TargetName = std::move(target);
    record.Comment = WIN_COMMENT;
    record.CredentialBlob = encode_blob(text);
    record.Persist = WIN_CRED_PERSIST_ENTERPRISE;
    record.UserName = std::move(user);
    const std::uint32_t err = api_->write(record, NO_FLAGS);
    if (err != WIN_ERROR_SUCCESS) fail("CredWriteW", err);
  }

  std::shared_ptr<Api> api_;
};

}  // namespace

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const core::utf8::Decoded d = core::utf8::decode_at(utf8, i);
    if (d.length == 0) throw VaultError("text is not valid UTF-8");
    char32_t cp = d.code_point;
    i += d.length;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      throw VaultError("text is not valid UTF-16");
    }
    core::utf8::append(out, cp);
  }
  return out;
}

std::string decode_blob(const std::vector<std::uint8_t>& blob) {
  const std::uint8_t* data = blob.data();
  std::size_t size = blob.size();
  bool big_endian = false;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    data += 2;
    size -= 2;
  } else if (size >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
    big_endian = true;
    data += 2;
    size -= 2;
  }
  if (std::optional<std::u16string> units = utf16_units(data, size, big_endian)) return to_utf8(*units);

  // Other tools store UTF-8.
  const std::string_view bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
  if (!core::utf8::is_valid(bytes)) throw VaultError("blob is neither UTF-16 nor UTF-8");
  return std::string(bytes);
}

std::vector<std::uint8_t> encode_blob(std::string_view text) {
  std::vector<std::uint8_t> blob;
  for (const char16_t unit : to_utf16(text)) {
    blob.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    blob.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return blob;
}

std::shared_ptr<Store> make_credential_manager_store(std::shared_ptr<Api> api) {
  return std::make_shared<CredentialManagerStore>(std::move(api));
}

}  // namespace platform::credentials::wincred
