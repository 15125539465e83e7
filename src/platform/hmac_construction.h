// SHA-256 in one piece and the HMAC construction (RFC 2104, 64-byte blocks) over the digest
// state of one crypto library, written once for every library. A library file names its state
// type and its three calls, each true on success:
//
//   struct Library {
//     using State = ...;
//     static bool init(State&);
//     static bool update(State&, const void* data, std::size_t size);
//     static bool finish(State&, unsigned char* digest);
//   };
//
// and makes its system_crypto() a LibraryCrypto<Library>. Inside the platform module only.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/hmac.h"
#include "platform/memory.h"

namespace vesk_service::platform {

template <class Library>
class PreparedHmacKey final : public HmacKey {
 public:
  PreparedHmacKey() : pages_(sizeof(States)), states_(new (pages_.data()) States{}) {}

  // Absorbs the key's inner and outer pads into the two states kept for every MAC.
  bool prepare(const Digest& key) {
    constexpr std::size_t BLOCK = 64;
    unsigned char pad[BLOCK];
    const auto absorb = [&key, &pad](State& state, unsigned char fill) {
      std::memset(pad, fill, BLOCK);
      for (std::size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
      return Library::init(state) && Library::update(state, pad, BLOCK);
    };
    const bool prepared = absorb(states_->inner, 0x36) && absorb(states_->outer, 0x5c);
    wipe(pad, sizeof pad);
    return prepared;
  }

  [[gnu::hot]] void begin() override {
    states_->work = states_->inner;
    failed_ = false;
  }
  [[gnu::hot]] bool update(std::string_view data) override {
    failed_ = failed_ || !Library::update(states_->work, data.data(), data.size());
    return !failed_;
  }
  [[gnu::hot]] Result<Digest> finish() override {
    Digest mac{};
    Digest& inner = states_->inner_digest;
    failed_ = failed_ || !Library::finish(states_->work, inner.data());
    if (!failed_) {
      states_->work = states_->outer;
      failed_ = !Library::update(states_->work, inner.data(), inner.size()) ||
                !Library::finish(states_->work, mac.data());
    }
    wipe(&states_->work, sizeof states_->work);
    wipe(inner.data(), inner.size());
    if (failed_) return fail(std::string(CRYPTO_LIBRARY_FAILED));
    failed_ = true;  // until the next begin()
    return mac;
  }

 private:
  using State = typename Library::State;
  // Everything derived from the key, on the key's own pages.
  struct States {
    State inner;
    State outer;
    State work;
    Digest inner_digest;
  };

  KeyPages pages_;
  States* states_;  // in pages_; plain data, wiped with them
  bool failed_ = true;
};

template <class Library>
class LibraryCrypto final : public CryptoLibrary {
 public:
  Result<Digest> sha256(std::string_view data) const override {
    typename Library::State state;
    Digest digest{};
    const bool computed = Library::init(state) &&
                          Library::update(state, data.data(), data.size()) &&
                          Library::finish(state, digest.data());
    // The state may hold what was hashed: a secret.
    wipe(&state, sizeof state);
    if (!computed) return fail(std::string(CRYPTO_LIBRARY_FAILED));
    return digest;
  }

  Result<std::unique_ptr<HmacKey>> hmac_key(const Digest& key) const override {
    auto prepared = std::make_unique<PreparedHmacKey<Library>>();
    if (!prepared->prepare(key)) return fail(std::string(CRYPTO_LIBRARY_FAILED));
    return std::unique_ptr<HmacKey>(std::move(prepared));
  }
};

}  // namespace vesk_service::platform
