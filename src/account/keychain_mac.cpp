// The keychain on macOS: generic-password items in the file-based keychain
// through Keychain Services. Writing and reading both go through SecItem, so
// the item's access list trusts this program alone and reads never prompt for
// an item we wrote; the password reaches no command line and comes back as
// the bytes that were stored.
#include <Security/Security.h>

#include <utility>

#include "account/keychain.h"
#include "data_folder.h"

namespace {

// Owns one Core Foundation reference (from a Create or Copy function).
// CFRelease(NULL) crashes, so an empty holder releases nothing.
template <class T>
class cf_ref {
 public:
  explicit cf_ref(T ref = nullptr) : ref_(ref) {}
  cf_ref(cf_ref&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  cf_ref(const cf_ref&) = delete;
  cf_ref& operator=(const cf_ref&) = delete;
  cf_ref& operator=(cf_ref&&) = delete;
  ~cf_ref() {
    if (ref_) CFRelease(ref_);
  }
  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  T ref_;
};

// NULL when the bytes are not UTF-8.
cf_ref<CFStringRef> cf_text(const std::string& text) {
  return cf_ref<CFStringRef>(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

cf_ref<CFMutableDictionaryRef> new_dictionary() {
  return cf_ref<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// The item's primary key and nothing more: a query with extra attributes can
// miss the very item that SecItemAdd then reports as a duplicate. No
// kSecUseDataProtectionKeychain: a plain command-line program has no
// entitlements for that keychain.
cf_ref<CFMutableDictionaryRef> item_query(const std::string& apple_id) {
  cf_ref<CFStringRef> service = cf_text(KEYCHAIN_SERVICE);
  cf_ref<CFStringRef> account = cf_text(apple_id);
  cf_ref<CFMutableDictionaryRef> query = new_dictionary();
  if (!service || !account || !query) return cf_ref<CFMutableDictionaryRef>();
  // The dictionary retains what it holds; our references go with the holders.
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, service.get());
  CFDictionarySetValue(query.get(), kSecAttrAccount, account.get());
  return query;
}

}  // namespace

void save_password(const std::string& apple_id, const std::string& password) {
  cf_ref<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                      reinterpret_cast<const UInt8*>(password.data()),
                                      static_cast<CFIndex>(password.size())));
  cf_ref<CFMutableDictionaryRef> add = item_query(apple_id);
  if (!data || !add) return;
  CFDictionarySetValue(add.get(), kSecValueData, data.get());
  cf_ref<CFStringRef> label = cf_text(KEYCHAIN_SERVICE);
  if (label) CFDictionarySetValue(add.get(), kSecAttrLabel, label.get());

  OSStatus status = SecItemAdd(add.get(), nullptr);
  if (status != errSecDuplicateItem) return;  // added, or refused: either way we are done

  // The item exists: replace its password in place, so there is never a
  // second item for the same account and service. Only the value changes.
  cf_ref<CFMutableDictionaryRef> query = item_query(apple_id);
  cf_ref<CFMutableDictionaryRef> changes = new_dictionary();
  if (!query || !changes) return;
  CFDictionarySetValue(changes.get(), kSecValueData, data.get());
  SecItemUpdate(query.get(), changes.get());  // a refusal is skipped silently
}

std::optional<std::string> load_password(const std::string& apple_id) {
  cf_ref<CFMutableDictionaryRef> query = item_query(apple_id);
  if (!query) return std::nullopt;
  CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);

  CFTypeRef result = nullptr;
  OSStatus status = SecItemCopyMatching(query.get(), &result);
  cf_ref<CFTypeRef> owned(result);
  // errSecItemNotFound is the usual absent; a denied prompt, a locked or
  // missing keychain count as absent too.
  if (status != errSecSuccess || !result || CFGetTypeID(result) != CFDataGetTypeID())
    return std::nullopt;

  auto data = static_cast<CFDataRef>(result);
  CFIndex length = CFDataGetLength(data);
  const UInt8* bytes = CFDataGetBytePtr(data);
  // Copied before `owned` releases the data; the bytes carry no terminator.
  if (length <= 0 || !bytes) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}
