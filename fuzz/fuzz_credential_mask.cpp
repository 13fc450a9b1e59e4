// The credential masker of the client's log lines: it must not crash on any
// text, and a token value in plain JSON must never survive it.

#include "net/credential_mask.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<int>(size));
    maskCredentials(input);
    maskLoginTokens(input);

    // The input placed as the value of a credential in an otherwise plain
    // object: whatever it holds, it is gone from the masked text.
    const QByteArray value = input.toHex();
    if (!value.isEmpty()) {
        const QByteArray wrapped = "{\"user_id\":\"u\",\"rtm_token\":\"FUZZ" + value + "\"}";
        if (maskCredentials(wrapped).contains("FUZZ" + value))
            __builtin_trap();
    }
    return 0;
}
