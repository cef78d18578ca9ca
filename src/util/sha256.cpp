/*
 * Computes SHA-256 piece by piece through OpenSSL's EVP calls, with the context hidden in State so
 * that the header needs no OpenSSL. The constructor starts the digest, the updates feed it in call
 * order, and hex_digest finalizes the context, so it comes last and once.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

namespace hotspot {

struct Sha256::State {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot start SHA-256");
    }
}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(state_->ctx.get(), data, size) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

void Sha256::update_zeros(std::uint64_t size) {
    // Zeros cost the same to hash as any bytes: there is no shortcut.
    static const std::array<unsigned char, 65536> zeros{};
    while (size > 0) {
        // Compared in 64 bits before narrowing. For 150000 the steps are 65536, 65536 and 18928.
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(size, zeros.size()));
        update(zeros.data(), step);
        size -= step;
    }
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(state_->ctx.get(), digest, &digest_size) != 1) {
        throw std::runtime_error("SHA-256 final failed");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{digest_size} * 2);
    for (unsigned int i = 0; i < digest_size; ++i) {
        // High half first: byte 0xaf becomes "af".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace hotspot
