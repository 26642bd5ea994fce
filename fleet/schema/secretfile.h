// A password of the fleet (a broker login, a database login) lives in a file
// of its own that only its owner may read; never in settings, options, the
// environment or a log. Station and collector read it here.
#pragma once

#include <string>

namespace fleet {

enum SecretFileResult : int {
    kSecretOk = 0,
    kSecretCannotRead = 1,  // missing, no permission, …
    kSecretNotRegular = 2,
    kSecretOthersMayRead = 3, // another owner, or group/other bits set
    kSecretTooLarge = 4,
    kSecretEmpty = 5,
};

// Reads a secret from the first line of `path`. The file must be a regular
// file owned by this user that nobody else may read or write (mode 0600 or
// stricter). On failure `error` says why in English and never holds the
// secret; `detail` (when given) gets the system's reason alone.
int ReadSecretFileResult(const std::string& path, std::string& secret, std::string& error,
                         std::string* detail = nullptr);
inline bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error)
{
    return ReadSecretFileResult(path, secret, error) == kSecretOk;
}

// Overwrites a secret's bytes before it is released.
void WipeSecret(std::string& secret);

} // namespace fleet
