#include <gtest/gtest.h>

#include <string>

#include "ConnectionString.h"
#include "ConnectionStringMask.h"

namespace {

TEST(ConnectionStringMask, EverySecretIsMaskedAndNothingElse) {
  struct Row {
    const char16_t* given;
    const char16_t* shown;
  };
  const Row rows[] = {
      {u"Driver=SQLite3;Database=x;", u"Driver=SQLite3;Database=x;"},
      {u"Uid=sa;PWD=s3cret;Server=db", u"Uid=sa;PWD=****;Server=db"},
      {u"Uid=sa;Password=s3cret;", u"Uid=sa;Password=****;"},
      {u"pwd = s3cret ;x=1", u"pwd =****;x=1"},
      {u"Pwd={a;b}}c};Database=x;", u"Pwd=****;Database=x;"},
      // Keys of the drivers' own that carry a secret too.
      {u"SSLPassword=k3y;OldPwd=old;NewPWD2=new;", u"SSLPassword=****;OldPwd=****;NewPWD2=****;"},
      {u"PasswordFile=/x;Uid=pw;", u"PasswordFile=****;Uid=pw;"},
      // psqlODBC's options for libpq.
      {u"Driver={PostgreSQL Unicode};pqopt={password=S3C;R3T};Uid=u;", u"Driver={PostgreSQL Unicode};pqopt={password=****};Uid=u;"},
      {u"PQOPT={sslmode=require password = 'a b\\'c}}d' sslpassword=x};Port=5432",
       u"PQOPT={sslmode=require password = **** sslpassword=****};Port=5432"},
      {u"pqopt={application_name=x}}y password=p}}q};", u"pqopt={application_name=x}}y password=****};"},
      {u"pqopt=password=bare;Database=x", u"pqopt=password=****;Database=x"},
      {u"pqopt={passfile=/home/u/.pgpass};", u"pqopt={passfile=/home/u/.pgpass};"},
      // A URI that libpq (or any reader) takes: the password of its user information and
      // of its query, wherever the URI stands in a value.
      {u"Driver={PostgreSQL Unicode};pqopt={postgresql://meridex:secret@127.0.0.1:5432/nosuchdb};",
       u"Driver={PostgreSQL Unicode};pqopt={postgresql://meridex:****@127.0.0.1:5432/nosuchdb};"},
      {u"pqopt={dbname=postgres://u:p;w@h/db sslmode=require};", u"pqopt={dbname=postgres://u:****@h/db sslmode=require};"},
      {u"Database=postgresql://u:p@ss:w@h1,h2:5432;Uid=v", u"Database=postgresql://u:****@h1,h2:5432;Uid=v"},
      {u"pqopt=postgresql://u@h/db?sslmode=require&password=pw&pass%77ord=pw2&port=1;x=1",
       u"pqopt=postgresql://u@h/db?sslmode=require&password=****&pass%77ord=****&port=1;x=1"},
      {u"Server=postgresql://h:5432/db?user=u;Description=http://docs/x", u"Server=postgresql://h:5432/db?user=u;Description=http://docs/x"},
      {u"Database=postgresql://:pw@h/", u"Database=postgresql://:****@h/"},
      {u"pqopt={ postgresql://h/db?password=x };", u"pqopt={ postgresql://h/db?password=**** };"},
      // Read differently by different drivers: masked as every one of them reads it.
      // psqlODBC takes " {u8" for the database and then pw for the password; MariaDB's
      // driver the braced value; SQLite3's "{a" for the password and the rest as keys.
      {u"Uid=u;Database= {u8;Pwd=pw;};Port=1", u"Uid=u;Database= {u8;Pwd=****;};Port=1"},
      {u"Pwd= {a;b};Port=1", u"Pwd=****;Port=1"},
      {u"Pwd={a;b};Port=1", u"Pwd=****;Port=1"},
      {u"Database={x;Pwd=pw};Port=1", u"Database={x;Pwd=****;Port=1"},
      {u"Server=s;x;Pwd=pw;Uid=u", u"Server=s;x;Pwd=****;Uid=u"},
      {u"Pwd=a;Pwd=b;", u"Pwd=****;Pwd=****;"},
      {u" pwd = a ;Uid= b", u" pwd =****;Uid= b"},
      // Not attributes at all, and the empty string.
      {u"no equals sign;PWD", u"no equals sign;PWD"},
      {u"", u""},
  };
  for (const Row& row : rows) {
    const std::u16string masked = MaskConnectionString(row.given);
    EXPECT_EQ(masked, row.shown) << "row " << (&row - rows);
    EXPECT_EQ(MaskConnectionString(masked), masked) << "masking is stable, row " << (&row - rows);
  }
}

// What each reader takes for a key's value: each row a string and what unixODBC,
// psqlODBC, MariaDB's driver and the SQLite3 driver took (measured; null for none).
TEST(ConnectionString, EachReaderTakesWhatItsDriverTook) {
  struct Row {
    const char16_t* given;
    const char16_t* key;
    const char16_t* taken[4];
  };
  const Row rows[] = {
      {u"Database=x;Timeout=1000;", u"timeout", {u"1000", u"1000", u"1000", u"1000"}},
      {u"Database=x; Timeout =1000;", u"timeout", {nullptr, nullptr, u"1000", nullptr}},
      {u"Timeout= 1000 ;", u"timeout", {u" 1000 ", u" 1000 ", u"1000", u" 1000 "}},
      {u"Timeout=;", u"timeout", {u"", u"", u"", u""}},
      {u"timeout=5;TIMEOUT=7", u"timeout", {u"7", u"7", u"7", u"5"}},
      {u"x;Timeout=7", u"timeout", {nullptr, u"7", nullptr, nullptr}},
      {u"BusyTimeout=1;Timeouts=2;Timeout;", u"timeout", {nullptr, nullptr, nullptr, nullptr}},
      {u"Database={a;Timeout=1};Timeout=2", u"timeout", {u"2", u"2", u"2", u"1}"}},
      {u"Database={a;b}}c}x;Port=1", u"database", {u"a;b}c", u"a;b}c", u"a;b}c", u"{a"}},
      {u"Database= {u8;Pwd=pw;}", u"database", {u" {u8", u" {u8", u"u8;Pwd=pw;", u" {u8"}},
      {u"Database= {u8;Pwd=pw;}", u"pwd", {u"pw", u"pw", nullptr, u"pw"}},
      {u"Database={unclosed;Pwd=pw", u"pwd", {nullptr, nullptr, nullptr, u"pw"}},
      {u"", u"database", {nullptr, nullptr, nullptr, nullptr}},
  };
  const ConnectionStringReading readings[] = {kUnixOdbcReading, kPsqlOdbcReading, kMariaDbReading, kSqliteOdbcReading};
  for (const Row& row : rows) {
    for (std::size_t r = 0; r < 4; ++r) {
      const std::optional<ConnectionAttribute> found = FindConnectionAttribute(row.given, readings[r], row.key);
      ASSERT_EQ(found.has_value(), row.taken[r] != nullptr) << "row " << (&row - rows) << ", reader " << r;
      if (found) {
        EXPECT_EQ(found->value, row.taken[r]) << "row " << (&row - rows) << ", reader " << r;
      }
    }
  }
}

}  // namespace
