// The token verifier: the input as a token, and the input as a payload that
// carries a valid signature, so the claim parsing behind the signature check
// is reached too.

#include "fuzz_support.h"

#include <sodium.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using merisk::TokenKind;
    const QByteArray input = merisk_fuzz::bytes(data, size);
    const QByteArray key = merisk_fuzz::signingKey();
    for (TokenKind kind : {TokenKind::Rtm, TokenKind::Rtc, TokenKind::Srv})
        merisk::verifyToken(key, input, kind, merisk_fuzz::kNow);

    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char *>(key.constData()), key.size());
    crypto_auth_hmacsha256_update(&state, data, size);
    crypto_auth_hmacsha256_final(&state, mac);
    const auto b64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    const QByteArray signedInput
        = input.toBase64(b64) + '.' + QByteArray(reinterpret_cast<const char *>(mac), sizeof mac).toBase64(b64);
    const merisk::TokenCheck check = merisk::verifyToken(key, signedInput, TokenKind::Rtc, merisk_fuzz::kNow);
    if (check.ok() && check.claims.roomId.isEmpty())
        __builtin_trap(); // a room token must name its room
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return sodium_init() < 0 ? 1 : 0;
}
