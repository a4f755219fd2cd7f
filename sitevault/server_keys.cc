#include "sitevault/server_keys.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/db_connection.h"
#include "common/db_queries.h"
#include "common/messages.h"
#include "common/product_conf.h"
#include "common/text_format.h"
#include "common/unique_fd.h"
#include "sitevault/dump_files.h"
#include "sitevault/openssl_handles.h"

namespace {

constexpr int kKeyBits = 1024;

// One connection per key operation, opened on first use and kept for the
// rest of the process.
enum Slot { kPrivateSlot, kPublicSlot, kCheckSlot, kGenerateSlot, kSlotCount };
MysqlPtr connections[kSlotCount];

MYSQL* slot_connection(Slot slot) {
  if (!connections[slot]) connections[slot].reset(get_db_connection());
  return connections[slot].get();
}

void write_messagef(const char* format, const char* arg) {
  write_message(format_text_cut(4095, format, arg).c_str(), 0);
}

int no_passphrase(char*, int, int, void*) { return -1; }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// "-----BEGIN RSA PUBLIC KEY-----" PEM of the key's public half.
std::optional<std::string> pkcs1_public_pem(EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 || !bio ||
      OSSL_ENCODER_to_bio(enc.get(), bio.get()) != 1) {
    return std::nullopt;
  }
  return bio_text(bio.get());
}

// "-----BEGIN RSA PRIVATE KEY-----" PEM, unencrypted.
std::optional<std::string> traditional_private_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return std::nullopt;
  }
  return bio_text(bio.get());
}

EvpPkeyPtr read_private_key(const char* pem) {
  BioPtr bio(BIO_new_mem_buf(pem, -1));
  if (!bio) return nullptr;
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
}

// First column of the first row of a key query; nullopt (reported with the
// database's error text) when the query fails or the value is missing.
std::optional<std::string> select_key(MYSQL* conn, const char* column, long id,
                                      const char* missing_format) {
  char query[4096];
  std::snprintf(query, sizeof query, "SELECT %s FROM certificates WHERE id = %ld", column, id);
  std::optional<std::string> value;
  if (mysql_real_query(conn, query, std::strlen(query)) == 0) {
    MysqlResultPtr result(mysql_store_result(conn));
    if (result) {
      MYSQL_ROW row = mysql_fetch_row(result.get());
      unsigned long* lengths = row ? mysql_fetch_lengths(result.get()) : nullptr;
      if (row && row[0] && lengths && lengths[0] > 0) value.emplace(row[0], lengths[0]);
    }
  }
  if (!value) write_messagef(missing_format, mysql_error(conn));
  return value;
}

bool write_published_key(const std::string& public_pem) {
  const std::string path = std::string(product_conf.PRODUCT_ROOT_D) + "/admin/htdocs/bu_pubkey.txt";
  const std::string text =
      "Public key which may be used to verify dumps made from this host\n\n" + public_pem + "\n";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  bool ok = static_cast<bool>(fd);
  std::string_view rest(text);
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (ok) ok = ::close(fd.release()) == 0;
  if (!ok) report_error("Can't write the public key to file '%s'", path.c_str());
  return ok;
}

}  // namespace

long get_bu_cert_id(MYSQL* conn) {
  static const char kQuery[] = "SELECT val FROM misc WHERE param='bu_cert_id'";
  if (conn == nullptr) return 0;
  if (mysql_real_query(conn, kQuery, sizeof kQuery - 1) != 0) {
    write_messagef("Can't find 'bu_cert_id parameter in database: '%s\n", mysql_error(conn));
    return 0;
  }
  MysqlResultPtr result(mysql_store_result(conn));
  if (!result) {
    write_messagef("Can't find 'bu_cert_id parameter in database: '%s\n", mysql_error(conn));
    return 0;
  }
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr || row[0] == nullptr || row[0][0] == '\0') return 0;
  const long id = std::strtol(row[0], nullptr, 10);
  return id > 0 ? id : 0;
}

std::optional<std::string> get_server_private_key() {
  MYSQL* conn = slot_connection(kPrivateSlot);
  if (conn == nullptr) {
    report_errno("Can't get server's private key!\n");
    return std::nullopt;
  }
  const long id = get_bu_cert_id(conn);
  return select_key(conn, "pvt_key", id, "Can't find private key in database: '%s\n");
}

std::optional<std::string> get_server_public_key() {
  MYSQL* conn = slot_connection(kPublicSlot);
  if (conn == nullptr) {
    report_errno("Can't get server's public key!\n");
    return std::nullopt;
  }
  const long id = get_bu_cert_id(conn);
  return select_key(conn, "cert", id, "Can't find public key in database: '%s\n");
}

EvpPkeyPtr read_public_key(const char* pem) {
  if (pem == nullptr) return nullptr;
  // Two forms are stored in the field: PKCS#1 ("RSA PUBLIC KEY") as this
  // system writes it, and SubjectPublicKeyInfo ("PUBLIC KEY").
  for (const char* structure : {"type-specific", "SubjectPublicKeyInfo"}) {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> dec(OSSL_DECODER_CTX_new_for_pkey(
        &key, "PEM", structure, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    BioPtr bio(BIO_new_mem_buf(pem, -1));
    if (dec && bio && OSSL_DECODER_from_bio(dec.get(), bio.get()) == 1 && key != nullptr) {
      ERR_clear_error();
      return EvpPkeyPtr(key);
    }
    EVP_PKEY_free(key);
  }
  ERR_clear_error();
  return nullptr;
}

int check_server_keys() {
  MYSQL* conn = slot_connection(kCheckSlot);
  if (conn == nullptr) {
    report_errno("Can't connect to MySQL database");
    return 0;
  }
  if (get_bu_cert_id(conn) == 0) return 0;
  auto private_pem = get_server_private_key();
  if (!private_pem) return 0;
  auto public_pem = get_server_public_key();
  if (!public_pem) return 0;
  EvpPkeyPtr private_key = read_private_key(private_pem->c_str());
  EvpPkeyPtr public_key = read_public_key(public_pem->c_str());
  if (!private_key || !public_key) {
    ERR_clear_error();
    return 0;
  }
  auto derived = pkcs1_public_pem(private_key.get());
  if (!derived) {
    ERR_clear_error();
    return 0;
  }
  errno = 0;
  if (derived->size() != public_pem->size()) {
    report_errno("Lengths of the public keys not match");
    return 0;
  }
  if (*derived != *public_pem) {
    report_errno("Content of the public keys not match");
    return 0;
  }
  return 1;
}

int gen_server_keys() {
  EvpPkeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) {
    errno = 0;
    report_errno("Can't generate keypair");
    report_openssl_errors();
    return 0;
  }
  auto private_pem = traditional_private_pem(key.get());
  auto public_pem = pkcs1_public_pem(key.get());
  key.reset();
  if (!private_pem || !public_pem) {
    errno = 0;
    report_errno("Can't generate keypair");
    report_openssl_errors();
    return 0;
  }

  MYSQL* conn = slot_connection(kGenerateSlot);
  if (conn == nullptr) {
    report_errno("Can't connect to MySQL database");
    return 0;
  }
  long id = get_bu_cert_id(conn);
  if (id == 0) id = get_next_id("certificates", conn);
  if (id <= 0) {
    // Id 0 would read back as "no key pair": store nothing.
    write_message("Can't find a free id for the server keypair in certificates table\n", 0);
    return 0;
  }

  const std::string insert = "REPLACE certificates(id,pvt_key,cert) VALUES(" + std::to_string(id) +
                             ",'" + db_escape(conn, *private_pem) + "','" +
                             db_escape(conn, *public_pem) + "')";
  if (run_statement(conn, insert.c_str()) != 0) {
    write_messagef("Can't insert server keypair into certificates table: '%s\n", mysql_error(conn));
    return 0;
  }
  const std::string set_id =
      "REPLACE misc(param,val) VALUES('bu_cert_id'," + std::to_string(id) + ")";
  if (run_statement(conn, set_id.c_str()) != 0) {
    write_messagef("Can't insert bu_cert_id parameter: '%s\n", mysql_error(conn));
    return 0;
  }
  load_product_conf();
  return write_published_key(*public_pem) ? 1 : 0;
}

void reset_server_key_connections() {
  for (auto& c : connections) c.reset();
}
