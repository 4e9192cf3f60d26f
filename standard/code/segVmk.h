// Keeping secret texts in settings files: a one-way MD5 digest for texts that are only compared
// (the lock password) and a reversible cipher for texts that are used again (the FTP password).
//
// The cipher is Twofish-128 in CFB mode with 8-bit feedback, keyed by the MD5 digest of a key
// phrase built at run time from this machine's identifier, the product name and the major
// version; the ciphertext is written as Base64. The key phrase is never stored or logged, so a
// stored ciphertext reads back only on the same machine, product and major version.
//
// Texts become bytes as UTF-8 (ASCII texts give the same bytes as any 8-bit form, and no
// character is lost); deciphered bytes are read back as UTF-8.
#pragma once

#include <QString>

// The MD5 of S's bytes as 32 upper-case hexadecimal digits, first byte first.
QString MD5Hex(const QString &S);

// This machine's identifier: MD5Hex of the platform's machine id, computed once per run.
QString IdentificadorEquipo();

// The key phrase: Part1 unchanged, then MD5Hex of Part2 in upper case (ASCII letters), then
// MD5Hex of Part3. An empty part takes its default: the machine identifier, the product name and
// the major version. The caller must not keep or log the result.
QString FraseClaveCifrado(const QString &Part1 = QString(), const QString &Part2 = QString(),
                          const QString &Part3 = QString());

// Cifrar true: clear text -> Base64 ciphertext; false: Base64 ciphertext -> clear text; under
// the key phrase of the three parts (all empty: this machine's own phrase).
QString CifraTexto(const QString &Texto, bool Cifrar, const QString &Part1 = QString(),
                   const QString &Part2 = QString(), const QString &Part3 = QString());

// The cipher itself, keyed by the given phrase. Empty in gives empty out. Deciphering never
// rejects its input: a text made under another phrase gives unreadable text, and a text that is
// not valid Base64 is decoded by whole groups of four characters (see the definition).
// Throws std::runtime_error only when the crypto library cannot provide the cipher.
QString CifradoTwofish(const QString &Texto, const QString &Frase, bool Cifrar);
