// The runner's text handling: command encoding, password masking, semaphore
// keys and states, and the error-output store.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "chainrun/captured_output.h"
#include "chainrun/password_mask.h"
#include "chainrun/semaphore_state.h"
#include "chainrun/url_codec.h"

namespace {

std::string masked(std::string text) {
  mask_passwords(text);
  return text;
}

// Removes a test's semaphore set at the end of the test.
struct RemovedAtEnd {
  int id;
  ~RemovedAtEnd() { ::semctl(id, 0, IPC_RMID); }
};

// Sets the value from a child process that then ends; reaps it when asked.
void set_from_child(const ChainSemaphore& semaphore, int value, bool reap) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(semaphore.set(value) ? 0 : 1);
  ASSERT_GT(pid, 0);
  if (!reap) {
    // The child is a zombie once it has ended.
    while (::waitid(P_PID, static_cast<id_t>(pid), nullptr, WEXITED | WNOWAIT) != 0) {
    }
    return;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0);
}

TEST(UrlCodec, DecodesPlusAndPercentEscapes) {
  EXPECT_EQ(url_decode("tar+-czf+-+%2Fvar%2fwww"), "tar -czf - /var/www");
  EXPECT_EQ(url_decode("%41%62%7e"), "Ab~");
  EXPECT_EQ(url_decode("a%00b"), std::string("a\0b", 3));
}

TEST(UrlCodec, CopiesPercentWithoutTwoHexDigits) {
  EXPECT_EQ(url_decode("100%"), "100%");
  EXPECT_EQ(url_decode("50%4"), "50%4");
  EXPECT_EQ(url_decode("%zz%4g%"), "%zz%4g%");
  EXPECT_EQ(url_decode("%%41"), "%A");
  EXPECT_EQ(url_decode(""), "");
}

TEST(UrlCodec, EncodesEverythingButUnreservedBytes) {
  EXPECT_EQ(url_encode("a b-c.d_e/f"), "a+b-c.d_e%2Ff");
  EXPECT_EQ(url_encode("100%+"), "100%25%2B");
  EXPECT_EQ(url_encode(std::string("\xff\x00", 2)), "%FF%00");
}

TEST(UrlCodec, RoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string encoded = url_encode(all);
  EXPECT_LE(encoded.size(), all.size() * 3);
  EXPECT_EQ(url_decode(encoded), all);
}

TEST(MaskPasswords, StarsPgpasswordValues) {
  EXPECT_EQ(masked("PGPASSWORD=secret pg_dump -U admin db"),
            "PGPASSWORD=****** pg_dump -U admin db");
  EXPECT_EQ(masked("env PGPASSWORD=a b PGPASSWORD=cd"), "env PGPASSWORD=* b PGPASSWORD=**");
  EXPECT_EQ(masked("PGPASSWORD="), "PGPASSWORD=");
}

TEST(MaskPasswords, StarsMysqldumpPasswordOption) {
  EXPECT_EQ(masked("mysqldump -uadmin -ps3cr3t --databases site"),
            "mysqldump -uadmin -p****** --databases site");
  // The character right after -p is starred even when it is a space.
  EXPECT_EQ(masked("mysqldump -p db"), "mysqldump -p***");
  EXPECT_EQ(masked("mysqldump -p"), "mysqldump -p");
  EXPECT_EQ(masked("mysqldump --password=pw db"), "mysqldump --password=** db");
}

TEST(MaskPasswords, PasswordAfterOtherDashPWordsIsStillHidden) {
  // "-p" inside --port or a host name is not the password option.
  EXPECT_EQ(masked("mysqldump --port=3306 -h db-prod -pXYZ db"),
            "mysqldump --port=3306 -h db-prod -p*** db");
  // A "-p" option of another program before mysqldump is left alone.
  EXPECT_EQ(masked("mkdir -p /d && mysqldump -pXYZ db"), "mkdir -p /d && mysqldump -p*** db");
  // ... and after the client's command has ended.
  EXPECT_EQ(masked("mysqldump -pXYZ db | ssh -p22 host 'cat >x'"),
            "mysqldump -p*** db | ssh -p22 host 'cat >x'");
}

TEST(MaskPasswords, StarsEveryMysqlClientsPassword) {
  EXPECT_EQ(masked("mysql -pXYZ db"), "mysql -p*** db");
  EXPECT_EQ(masked("nice /usr/bin/mariadb-dump -u a -pXYZ db"),
            "nice /usr/bin/mariadb-dump -u a -p*** db");
  EXPECT_EQ(masked("mysqladmin 2>&1 -pXYZ status"), "mysqladmin 2>&1 -p*** status");
  EXPECT_EQ(masked("mysql <in.sql -pXYZ db"), "mysql <in.sql -p*** db");
}

TEST(MaskPasswords, StarsPasswordOptionsAndVariablesOfAnyProgram) {
  EXPECT_EQ(masked("tool --password XYZ --db x"), "tool --password *** --db x");
  EXPECT_EQ(masked("tool --password=XYZ --ftp-password=UVW"),
            "tool --password=*** --ftp-password=***");
  EXPECT_EQ(masked("MYSQL_PWD=XYZ mysqldump db; mysql_pwd=UV x"),
            "MYSQL_PWD=*** mysqldump db; mysql_pwd=** x");
  // An unquoted separator ends the value, as it does in the shell.
  EXPECT_EQ(masked("PGPASSWORD=ab;pg_dump db"), "PGPASSWORD=**;pg_dump db");
  EXPECT_EQ(masked("PWD=/tmp ls"), "PWD=/tmp ls");
}

TEST(MaskPasswords, StarsQuotedAndEscapedValuesWhole) {
  EXPECT_EQ(masked("PGPASSWORD='two words' pg_dump db"), "PGPASSWORD='*********' pg_dump db");
  EXPECT_EQ(masked("MYSQL_PWD=\"a \\\" b\" mysql"), "MYSQL_PWD=\"******\" mysql");
  EXPECT_EQ(masked("PGPASSWORD=two\\ words x"), "PGPASSWORD=********** x");
  EXPECT_EQ(masked("mysql -p'a;b c' db"), "mysql -p'*****' db");
  EXPECT_EQ(masked("tool --password \"x y\" z"), "tool --password \"***\" z");
  // A command handed to another shell is read as a command line too.
  EXPECT_EQ(masked("su -c \"mysqldump -pXYZ db | gzip\" u"),
            "su -c \"mysqldump -p*** db | gzip\" u");
  // An unterminated quote runs to the end.
  EXPECT_EQ(masked("mysql -p'XYZ db"), "mysql -p'******");
}

TEST(MaskPasswords, StarsUserPasswordsOfTransfers) {
  EXPECT_EQ(masked("curl -u user:XYZ -T f ftp://h/"), "curl -u user:*** -T f ftp://h/");
  EXPECT_EQ(masked("curl -uuser:XYZ --user=u:VW --user 'u:a b' x"),
            "curl -uuser:*** --user=u:** --user 'u:***' x");
  EXPECT_EQ(masked("curl -u user -T f x"), "curl -u user -T f x");
  EXPECT_EQ(masked("curl -T f ftp://user:XYZ@host:21/dir/"),
            "curl -T f ftp://user:***@host:21/dir/");
  EXPECT_EQ(masked("lftp ftp://host/dir"), "lftp ftp://host/dir");
}

// Each case: a command line and how it is reported.
struct MaskCase {
  const char* command;
  const char* shown;
};

void expect_masked(std::initializer_list<MaskCase> cases) {
  for (const MaskCase& c : cases) EXPECT_EQ(masked(c.command), c.shown) << c.command;
}

TEST(MaskPasswords, StarsTheValueOfOptionsNamingASecret) {
  expect_masked({
      {"sitevault --ftp-password VALUE --ftp-login u",
       "sitevault --ftp-password ***** --ftp-login u"},
      {"sitevault --ftp-password=VALUE", "sitevault --ftp-password=*****"},
      {"wget --ftp-password=X1 --http-password X2 --password=X3 u",
       "wget --ftp-password=** --http-password ** --password=** u"},
      {"wget --http-passwd=X1 --proxy-password X2 u",
       "wget --http-passwd=** --proxy-password ** u"},
      {"tool --token T1 --auth-token=T2 --client-secret S1",
       "tool --token ** --auth-token=** --client-secret **"},
      {"tool --key-passphrase 'a b' --passphrase \"c d\"",
       "tool --key-passphrase '***' --passphrase \"***\""},
      {"curl --pass PW -E c.pem u", "curl --pass ** -E c.pem u"},
      {"tool --Password:PW --api-key K", "tool --Password:** --api-key *"},
      {"tool --password=\"x y\"", "tool --password=\"***\""},
  });
}

TEST(MaskPasswords, LeavesOptionsThatCarryNoSecretValue) {
  expect_masked({
      {"wget --passive-ftp ftp://h/f", "wget --passive-ftp ftp://h/f"},
      {"wget --ask-password ftp://u@h/f", "wget --ask-password ftp://u@h/f"},
      {"docker login --password-stdin -u u reg", "docker login --password-stdin -u u reg"},
      {"gpg --passphrase-file /etc/k --passphrase-fd 0 f",
       "gpg --passphrase-file /etc/k --passphrase-fd 0 f"},
      {"tool --no-password host", "tool --no-password host"},
      {"tool --bypass-proxy host", "tool --bypass-proxy host"},
      {"tool --pass", "tool --pass"},
      // A value that holds a secret's name is no option naming one.
      {"mysqldump -uadmin -pTopSecret db", "mysqldump -uadmin -p********* db"},
      {"mysql -password db", "mysql -p******* db"},
      {"sshpass -pMyPass ssh h", "sshpass -p****** ssh h"},
      {"tool -xsecret -utoken arg", "tool -xsecret -utoken arg"},
  });
}

TEST(MaskPasswords, StarsAssignmentsNamingASecret) {
  expect_masked({
      {"SSHPASS=pw sshpass -e ssh h", "SSHPASS=** sshpass -e ssh h"},
      {"AWS_SECRET_ACCESS_KEY=abc aws s3 ls", "AWS_SECRET_ACCESS_KEY=*** aws s3 ls"},
      {"GITHUB_TOKEN='a b' gh x", "GITHUB_TOKEN='***' gh x"},
      {"export db_pass=x DB_PWD=y MY_API_KEY=z", "export db_pass=* DB_PWD=* MY_API_KEY=*"},
      {"curl 'https://h/x?user=a&access_token=abc'", "curl 'https://h/x?user=a&access_token=***'"},
      {"PWD=/tmp OLDPWD=/ HOME=/root ls", "PWD=/tmp OLDPWD=/ HOME=/root ls"},
      {"KEY=abc PASSES=0 x", "KEY=abc PASSES=* x"},
  });
}

TEST(MaskPasswords, StarsUserPasswordForms) {
  expect_masked({
      {"lftp -u user,PASS -e 'mirror -R d' h", "lftp -u user,**** -e 'mirror -R d' h"},
      {"lftp -u 'user,a b c' h", "lftp -u 'user,*****' h"},
      {"lftp -c 'open -u u,PW ftp://h; put f'", "lftp -c 'open -u u,** ftp://h; put f'"},
      {"smbclient //h/s -U user%PASS -c 'put f'", "smbclient //h/s -U user%**** -c 'put f'"},
      {"smbclient //h/s -Uuser%PASS --user=u%PW", "smbclient //h/s -Uuser%**** --user=u%**"},
      {"curl -U proxy:PW -x p u", "curl -U proxy:** -x p u"},
      {"pg_dump -U admin -u x db", "pg_dump -U admin -u x db"},
      {"date -u +%Y%m%d", "date -u +%Y%m%d"},
  });
}

TEST(MaskPasswords, StarsOpensslPasswordsButNotTheirSources) {
  expect_masked({
      {"openssl pkcs12 -passin pass:X1 -passout pass:'Y 2' -in a",
       "openssl pkcs12 -passin pass:** -passout pass:'***' -in a"},
      {"openssl enc -aes256 -pass pass:PW -k K2", "openssl enc -aes256 -pass pass:** -k **"},
      {"openssl rsa -passin env:KEYPW -passout file:/k -in a",
       "openssl rsa -passin env:KEYPW -passout file:/k -in a"},
      {"openssl rsa -passin stdin -passout fd:3", "openssl rsa -passin stdin -passout fd:3"},
      {"tool --password env:X", "tool --password *****"},
      {"tool pass:PW", "tool pass:**"},
  });
}

TEST(MaskPasswords, StarsSshpassPasswordOnly) {
  expect_masked({
      {"sshpass -p PW ssh -p 22 host", "sshpass -p ** ssh -p 22 host"},
      {"sshpass -pPW rsync -e 'ssh -p 22' a h:b", "sshpass -p** rsync -e 'ssh -p 22' a h:b"},
      {"sshpass -f /etc/pw ssh -p 22 h", "sshpass -f /etc/pw ssh -p 22 h"},
      {"/usr/bin/sshpass -v -p 'a b' scp f h:", "/usr/bin/sshpass -v -p '***' scp f h:"},
  });
}

TEST(SemaphoreKey, ReadsKeysAsPrinted) {
  EXPECT_EQ(parse_semaphore_key("12345"), key_t{12345});
  // Keys from 2^31 up, as the key mode prints them, and their other forms.
  EXPECT_EQ(parse_semaphore_key("2147483648"), key_t{INT32_MIN});
  EXPECT_EQ(parse_semaphore_key("4294967295"), key_t{-1});
  EXPECT_EQ(parse_semaphore_key("-1"), key_t{-1});
  EXPECT_EQ(parse_semaphore_key("18446744073709551615"), key_t{-1});
  EXPECT_EQ(parse_semaphore_key("-2147483648"), key_t{INT32_MIN});
  for (const key_t key : {key_t{1}, key_t{-5}, key_t{INT32_MIN}, key_t{0x7fffffff}}) {
    EXPECT_EQ(parse_semaphore_key(format_semaphore_key(key).c_str()), key);
  }
  EXPECT_EQ(format_semaphore_key(-1), "4294967295");
}

TEST(SemaphoreKey, RefusesWhatIsNoKey) {
  for (const char* text : {"", "0", "-0", "abc", "12x", " 12", "+12", "4294967296", "-2147483649",
                           "18446744071562067967", "99999999999999999999999"}) {
    EXPECT_FALSE(parse_semaphore_key(text).has_value()) << text;
  }
}

TEST(ChainSemaphore, ReservesADifferentKeyOnEveryCall) {
  const std::optional<ChainSemaphore> first = ChainSemaphore::reserve(42);
  ASSERT_TRUE(first.has_value());
  const RemovedAtEnd first_guard{first->id()};
  const std::optional<ChainSemaphore> second = ChainSemaphore::reserve(42);
  ASSERT_TRUE(second.has_value());
  const RemovedAtEnd second_guard{second->id()};
  EXPECT_NE(first->key(), second->key());
  EXPECT_NE(first->key(), IPC_PRIVATE);
  // The reserved set is the one a run under the printed key finds, still new.
  const std::optional<key_t> key = parse_semaphore_key(format_semaphore_key(second->key()).c_str());
  ASSERT_TRUE(key.has_value());
  const std::optional<ChainSemaphore> opened = ChainSemaphore::open(*key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->id(), second->id());
  EXPECT_EQ(opened->value(), chain_new);
}

TEST(ChainSemaphore, TellsAKilledRunnerFromALiveOne) {
  const std::optional<ChainSemaphore> semaphore = ChainSemaphore::reserve(7);
  ASSERT_TRUE(semaphore.has_value());
  const RemovedAtEnd guard{semaphore->id()};

  semaphore->set(chain_running);
  EXPECT_FALSE(semaphore->abandoned_by().has_value()) << "this process still runs";

  set_from_child(*semaphore, chain_running, false);
  const std::optional<pid_t> zombie = semaphore->abandoned_by();
  EXPECT_TRUE(zombie.has_value()) << "a runner that ended but was not reaped";
  ::waitpid(zombie.value_or(-1), nullptr, 0);

  set_from_child(*semaphore, chain_running, true);
  EXPECT_TRUE(semaphore->abandoned_by().has_value());

  // An outcome set by a runner that has ended is no abandoned chain.
  set_from_child(*semaphore, chain_succeeded, true);
  EXPECT_FALSE(semaphore->abandoned_by().has_value());
}

TEST(CapturedOutput, KeepsOrderAcrossTheMoveToAFile) {
  CapturedOutput out(10);
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = "line " + std::to_string(i) + "\n";
    out.append(piece);
    expected += piece;
  }
  EXPECT_TRUE(out.spilled_to_file());
  EXPECT_EQ(out.size(), expected.size());
  std::string got;
  std::size_t largest = 0;
  out.for_each_chunk(4095, [&](std::string_view piece) {
    got += piece;
    largest = std::max(largest, piece.size());
  });
  EXPECT_EQ(got, expected);
  EXPECT_LE(largest, 4095u);
  out.clear();
  EXPECT_EQ(out.size(), 0u);
}

}  // namespace
