// The update channel's built-in public key, alone in its file. The key text
// comes from "manifest_pubkey.h", which the build generates from its setting,
// so that a program made for tests can compile this one file against a key of
// its own and link every other object of the updater unchanged; the program
// users get never takes a key from anywhere at run time.
#include <stdexcept>
#include <string>

#include "core/updater/updater.h"
#include "manifest_pubkey.h"

#if !defined(KORVO_MANIFEST_PUBKEY)
#error "manifest_pubkey.h must define KORVO_MANIFEST_PUBKEY (src/core/CMakeLists.txt generates it)"
#endif

namespace core::updater {

const std::string& MANIFEST_PUBKEY() {
  static const std::string key = [] {
    std::string decoded;
    try {
      decoded = internal::decode_base64_strict(KORVO_MANIFEST_PUBKEY);
    } catch (const std::invalid_argument& e) {
      throw UpdateError(std::string("the update channel's built-in public key is not Base64: ") + e.what());
    }
    if (decoded.size() != 32)
      throw UpdateError("the update channel's built-in public key is " + std::to_string(decoded.size()) +
                        " bytes, not 32");
    return decoded;
  }();
  return key;
}

}  // namespace core::updater
