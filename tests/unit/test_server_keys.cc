// The server key pair in the system database: its states, generation,
// consistency check, the published public key and foreign key forms.
#include <gtest/gtest.h>

#include "common/db_connection.h"
#include "common/product_conf.h"
#include "sitevault/dump_files.h"
#include "sitevault/server_keys.h"
#include "sitevault/signing.h"
#include "tests/support/signed_dump_helpers.h"
#include "tests/support/test_support.h"

namespace {

using namespace signing_test;
using testing_support::TempDir;

class ServerKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox = new TempDir();
    testing_support::apply_env(testing_support::sandbox_up(sandbox->path()));
    reset_product_conf_for_tests();
    load_product_conf();
    db.reset(get_db_connection());
  }
  static void TearDownTestSuite() {
    db.reset();
    reset_server_key_connections();
    // Stops a private database server when the suite runs outside ctest.
    run_command({testing_support::source_dir() + "/testbed/sandbox", "down", sandbox->path()});
    delete sandbox;
  }
  void SetUp() override {
    ASSERT_TRUE(db);
    sql("DELETE FROM misc WHERE param='bu_cert_id'");
    sql("DELETE FROM certificates");
  }

  static void sql(const std::string& statement) {
    ASSERT_EQ(mysql_query(db.get(), statement.c_str()), 0) << mysql_error(db.get());
  }
  static void store_pair(long id, const std::string& private_pem, const std::string& public_pem) {
    sql("REPLACE certificates(id,pvt_key,cert) VALUES(" + std::to_string(id) + ",'" +
        db_escape(db.get(), private_pem) + "','" + db_escape(db.get(), public_pem) + "')");
    sql("REPLACE misc(param,val) VALUES('bu_cert_id','" + std::to_string(id) + "')");
  }
  static std::string published() {
    return read_file(std::string(product_conf.PRODUCT_ROOT_D) + "/admin/htdocs/bu_pubkey.txt");
  }

  static TempDir* sandbox;
  static MysqlPtr db;
  TempDir dir;
};
TempDir* ServerKeys::sandbox = nullptr;
MysqlPtr ServerKeys::db;

TEST_F(ServerKeys, GeneratesStoresAndPublishesThePair) {
  sql("INSERT INTO certificates(id,pvt_key,cert) VALUES(41,'x','y')");
  EXPECT_EQ(get_bu_cert_id(db.get()), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_server_keys(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ASSERT_EQ(gen_server_keys(), 1);
  EXPECT_EQ(get_bu_cert_id(db.get()), 42);  // the next free id
  const std::string private_pem = get_server_private_key().value_or("");
  const std::string public_pem = get_server_public_key().value_or("");
  EXPECT_TRUE(private_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(public_pem.starts_with("-----BEGIN RSA PUBLIC KEY-----\n"));
  EXPECT_TRUE(public_pem.ends_with("-----END RSA PUBLIC KEY-----\n"));
  EXPECT_EQ(published(), "Public key which may be used to verify dumps made from this host\n\n" +
                             public_pem + "\n");
  EXPECT_EQ(check_server_keys(), 1);

  // The openssl command line agrees on what the key is.
  write_file(dir / "priv.pem", private_pem);
  auto r = run_command({"openssl", "rsa", "-in", dir / "priv.pem", "-noout", "-text"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Private-Key: (1024 bit"), std::string::npos);
  EXPECT_NE(r.out.find("publicExponent: 65537"), std::string::npos);
  r = run_command({"openssl", "rsa", "-in", dir / "priv.pem", "-RSAPublicKey_out"});
  EXPECT_EQ(r.out, public_pem);

  // Generating again replaces the pair in place.
  ASSERT_EQ(gen_server_keys(), 1);
  EXPECT_EQ(get_bu_cert_id(db.get()), 42);
  EXPECT_NE(get_server_public_key().value_or(""), public_pem);
  EXPECT_EQ(check_server_keys(), 1);
}

TEST_F(ServerKeys, MissingRowsAndMismatchedHalves) {
  sql("REPLACE misc(param,val) VALUES('bu_cert_id','7')");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(get_server_public_key().has_value());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Can't find public key in database: '\n"),
            std::string::npos);
  testing::internal::CaptureStdout();
  EXPECT_EQ(check_server_keys(), 0);
  testing::internal::GetCapturedStdout();

  // A stored SubjectPublicKeyInfo key verifies dumps but is not the stored
  // form, so the pair counts as inconsistent.
  const KeyPair keys = make_key_pair(dir.path());
  store_pair(7, keys.private_pem, keys.spki_pem);
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_server_keys(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Lengths of the public keys not match");

  // Halves of two different pairs.
  TempDir second;
  const KeyPair foreign = make_key_pair(second.path());
  store_pair(7, keys.private_pem, foreign.public_pem);
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_server_keys(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Content of the public keys not match");

  store_pair(7, keys.private_pem, keys.public_pem);
  EXPECT_EQ(check_server_keys(), 1);
}

TEST_F(ServerKeys, ReadsBothPublicKeyFormsAndNothingElse) {
  const KeyPair keys = make_key_pair(dir.path());
  EXPECT_TRUE(read_public_key(keys.public_pem.c_str()));
  EXPECT_TRUE(read_public_key(keys.spki_pem.c_str()));
  EXPECT_TRUE(read_public_key(("text before the key\n\n" + keys.public_pem).c_str()));
  EXPECT_FALSE(
      read_public_key("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n"));
  EXPECT_FALSE(read_public_key(""));
  EXPECT_FALSE(read_public_key(nullptr));
}

TEST_F(ServerKeys, RefusesToStoreThePairUnderIdZero) {
  // Without the table the next-id query fails; nothing may be stored.
  sql("RENAME TABLE certificates TO certificates_away");
  testing::internal::CaptureStdout();
  const int rc = gen_server_keys();
  const std::string out = testing::internal::GetCapturedStdout();
  sql("RENAME TABLE certificates_away TO certificates");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("Can't find a free id for the server keypair"), std::string::npos);
  EXPECT_EQ(get_bu_cert_id(db.get()), 0);
}

}  // namespace
