// crypt family of the Windows layer: the CryptoAPI hash calls, over OpenSSL (EVP).
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTKEY;
typedef unsigned int ALG_ID;

#define PROV_RSA_FULL 1u
#define PROV_RSA_SIG 2u
#define PROV_DSS 3u
#define PROV_RSA_SCHANNEL 12u
#define PROV_RSA_AES 24u

#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_A "Microsoft Strong Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV_A "Microsoft Enhanced RSA and AES Cryptographic Provider"

#define CALG_MD5 0x00008003u
#define CALG_SHA1 0x00008004u
#define CALG_SHA 0x00008004u
#define CALG_SHA_256 0x0000800Cu

#define HP_ALGID 0x0001u
#define HP_HASHVAL 0x0002u
#define HP_HASHSIZE 0x0004u

// Errors are HRESULT values in the last error, as the CryptoAPI reports them.
#define NTE_BAD_UID ((DWORD)0x80090001L)
#define NTE_BAD_HASH ((DWORD)0x80090002L)
#define NTE_BAD_ALGID ((DWORD)0x80090008L)
#define NTE_BAD_FLAGS ((DWORD)0x80090009L)
#define NTE_BAD_TYPE ((DWORD)0x8009000AL)
#define NTE_BAD_HASH_STATE ((DWORD)0x8009000BL)
#define NTE_BAD_PROV_TYPE ((DWORD)0x80090014L)
#define NTE_BAD_KEYSET ((DWORD)0x80090016L)
#define NTE_KEYSET_NOT_DEF ((DWORD)0x80090019L)

// Provider and hash handles live in the layer's handle table. Key containers are not kept:
// every provider is hash-only, so a container name and CRYPT_NEWKEYSET are accepted and
// CRYPT_DELETEKEYSET succeeds without a handle.
WL_API BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider,
                                        DWORD provType, DWORD flags);
WL_API BOOL WINAPI CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
// CALG_MD5, CALG_SHA1 (and CALG_SHA_256 on PROV_RSA_AES) through EVP digests.
WL_API BOOL WINAPI CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags,
                                   HCRYPTHASH* hash);
WL_API BOOL WINAPI CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD len, DWORD flags);
// HP_ALGID, HP_HASHSIZE, HP_HASHVAL (finishes the hash); a null buffer asks the size, a
// short one fails with 234 and the size.
WL_API BOOL WINAPI CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* len,
                                     DWORD flags);
WL_API BOOL WINAPI CryptDestroyHash(HCRYPTHASH hash);
WL_API BOOL WINAPI CryptGenRandom(HCRYPTPROV prov, DWORD len, BYTE* buffer); // RAND_bytes
