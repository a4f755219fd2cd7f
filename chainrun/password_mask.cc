#include "chainrun/password_mask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace {

// A quoted word inside a quoted word is read again only this deep.
constexpr int max_nesting = 8;

// A shell word: its value with quotes and backslashes removed, and for each
// character of the value its position in the text.
struct Word {
  std::string value;
  std::vector<std::size_t> at;
  std::size_t length = 0;  // of the word in the text

  void add(char c, std::size_t pos) {
    value += c;
    at.push_back(pos);
  }
  bool quoted() const { return value.size() != length; }
};
using SimpleCommand = std::vector<Word>;

bool ends_command(std::string_view text, std::size_t i) {
  switch (text[i]) {
    case ';':
    case '|':
    case '(':
    case ')':
    case '\n':
      return true;
    case '&':  // but not in the redirections 2>&1, <&0 and &>file
      return !((i > 0 && (text[i - 1] == '>' || text[i - 1] == '<')) ||
               (i + 1 < text.size() && text[i + 1] == '>'));
    default:
      return false;
  }
}

bool ends_word(std::string_view text, std::size_t i) {
  const char c = text[i];
  return c == ' ' || c == '\t' || c == '<' || c == '>' || c == '&' || ends_command(text, i);
}

// Reads a quoted part whose opening quote is at `i`; returns the position
// after the closing quote (or the end of the text).
std::size_t read_quoted(std::string_view text, std::size_t i, Word& word) {
  const char quote = text[i++];
  for (; i < text.size() && text[i] != quote; ++i) {
    if (quote == '"' && text[i] == '\\' && i + 1 < text.size() &&
        std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
      ++i;
    }
    word.add(text[i], i);
  }
  return std::min(i + 1, text.size());
}

Word read_word(std::string_view text, std::size_t& i) {
  Word word;
  const std::size_t begin = i;
  while (i < text.size() && !ends_word(text, i)) {
    if (text[i] == '\\') {
      if (i + 1 < text.size()) word.add(text[i + 1], i + 1);
      i = std::min(i + 2, text.size());
    } else if (text[i] == '\'' || text[i] == '"') {
      i = read_quoted(text, i, word);
    } else {
      word.add(text[i], i);
      ++i;
    }
  }
  word.length = i - begin;
  return word;
}

std::vector<SimpleCommand> split_commands(std::string_view text) {
  std::vector<SimpleCommand> commands(1);
  for (std::size_t i = 0; i < text.size();) {
    if (ends_command(text, i)) {
      if (!commands.back().empty()) commands.emplace_back();
      ++i;
    } else if (ends_word(text, i)) {
      ++i;
    } else {
      commands.back().push_back(read_word(text, i));
    }
  }
  return commands;
}

// Stars the text from the word's value character `from` to the one before
// `to`, quotes and backslashes in between included.
void star(std::string& text, const Word& word, std::size_t from, std::size_t to) {
  to = std::min(to, word.value.size());
  if (from >= to) return;
  for (std::size_t i = word.at[from]; i <= word.at[to - 1]; ++i) text[i] = '*';
}
void star(std::string& text, const Word& word, std::size_t from) {
  star(text, word, from, word.value.size());
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where the value of a password assignment starts in the word, or npos.
std::size_t assigned_secret(std::string_view value) {
  static constexpr std::array<std::string_view, 3> names = {"password=", "passwd=", "mysql_pwd="};
  const std::string folded = lower(value);
  std::size_t found = std::string::npos;
  for (const std::string_view name : names) {
    const std::size_t pos = folded.find(name);
    if (pos != std::string::npos) found = std::min(found, pos + name.size());
  }
  return found;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether a name (folded to lower case) has "pwd" as one of several parts
// (MYSQL_PWD, DB-PWD; not PWD or OLDPWD) or names an API key.
bool secret_name_parts(std::string_view name) {
  std::string joined;
  bool pwd_part = false;
  int parts = 0;
  std::size_t begin = 0;
  while (begin <= name.size()) {
    std::size_t end = name.find_first_of("-_.", begin);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(begin, end - begin);
    if (!part.empty()) ++parts;
    pwd_part = pwd_part || part == "pwd";
    joined += part;
    begin = end + 1;
  }
  return (pwd_part && parts > 1) || contains(joined, "apikey");
}

// Whether a name (folded to lower case) says it holds a secret: it contains
// "pass" (passwd, password, passphrase, passin, sshpass, ...), "secret" or
// "token", or has the parts above.
bool secret_name(std::string_view name) {
  return contains(name, "pass") || contains(name, "secret") || contains(name, "token") ||
         secret_name_parts(name);
}

// "pass" other than in "passive" or "bypass".
bool says_pass(std::string_view name) {
  for (std::size_t pos = name.find("pass"); pos != std::string_view::npos;
       pos = name.find("pass", pos + 1)) {
    const bool passive = name.substr(pos + 4).starts_with("iv");
    const bool bypass = pos >= 2 && name.substr(pos - 2, 2) == "by";
    if (!passive && !bypass) return true;
  }
  return false;
}

// Whether an option name (without its dashes, folded) says its value is a
// secret. Names that only say where a secret comes from or how it is asked
// for (--password-file, --password-stdin, --passphrase-fd, --ask-password,
// --no-password), and --passive-ftp or --bypass-..., have no secret value.
bool secret_option(std::string_view name) {
  if (name.starts_with("no-") || name.starts_with("no_") || contains(name, "ask")) return false;
  for (const std::string_view source : {"file", "stdin", "fd", "prompt"}) {
    if (name.ends_with(source)) return false;
  }
  return says_pass(name) || contains(name, "secret") || contains(name, "token") ||
         secret_name_parts(name);
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// Where the value of a secret-named assignment or option starts in the
// word, or npos: NAME=VALUE anywhere in the word (variables, --opt=VALUE,
// query strings), and a word that begins with NAME:VALUE or -NAME:VALUE
// (openssl's pass:SECRET). An option's name is judged as an option's.
std::size_t named_secret(std::string_view value) {
  const std::string folded = lower(value);
  const std::string_view v = folded;
  for (std::size_t eq = v.find('='); eq != std::string_view::npos; eq = v.find('=', eq + 1)) {
    std::size_t begin = eq;
    while (begin > 0 && name_char(v[begin - 1])) --begin;
    const std::size_t name_begin = v.find_first_not_of('-', begin);
    if (name_begin >= eq) continue;
    const std::string_view name = v.substr(name_begin, eq - name_begin);
    if (name_begin > begin ? secret_option(name) : secret_name(name)) return eq + 1;
  }
  const std::size_t name_begin = v.find_first_not_of('-');
  const std::size_t colon = v.find(':');
  if (colon == std::string_view::npos || name_begin >= colon) return std::string::npos;
  const std::string_view name = v.substr(name_begin, colon - name_begin);
  if (!std::all_of(name.begin(), name.end(), name_char)) return std::string::npos;
  return (name_begin > 0 ? secret_option(name) : secret_name(name)) ? colon + 1 : std::string::npos;
}

// A word that is an option naming a secret whose value is the next word:
// --ftp-password, --token, --key-passphrase, ... A single-dash option must
// begin with the secret's name (-passin, -pass), since single letters take
// their values in the same word: -pTopSecret is -p with a value.
bool secret_value_follows(std::string_view value) {
  if (!value.starts_with('-') || value.find_first_of("=:") != std::string_view::npos) {
    return false;
  }
  const std::size_t name_begin = value.find_first_not_of('-');
  if (name_begin == std::string_view::npos || name_begin > 2) return false;
  const std::string name = lower(value.substr(name_begin));
  if (name_begin == 1 && !name.starts_with("pass") && !name.starts_with("secret") &&
      !name.starts_with("token")) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), name_char) && secret_option(name);
}

// The last path component of a command word.
std::string_view program_of(std::string_view value) {
  const std::size_t slash = value.rfind('/');
  return slash == std::string_view::npos ? value : value.substr(slash + 1);
}

bool names_mysql_client(std::string_view value) {
  const std::string_view name = program_of(value);
  return name.starts_with("mysql") || name.starts_with("mariadb");
}

// A bare "-p" as the logs have always shown it: the character right after
// it (even a blank) and then everything up to the next space are starred.
void star_after_bare_p(std::string& text, const Word& word) {
  std::size_t i = word.at.back() + 1;
  if (i >= text.size()) return;
  text[i++] = '*';
  for (; i < text.size() && text[i] != ' '; ++i) text[i] = '*';
}

// The password in "user:SECRET" (curl), "user,SECRET" (lftp) or
// "user%SECRET" (smbclient) starting at `from` of the word's value: the part
// after the first of `separators`.
void star_user_secret(std::string& text, const Word& word, std::size_t from,
                      std::string_view separators) {
  const std::size_t sep = word.value.find_first_of(separators, from);
  if (sep != std::string::npos) star(text, word, sep + 1);
}

// The value word of an option naming a secret. Of openssl's password
// sources, pass:SECRET has its secret after the colon, and env:VAR,
// file:PATH, fd:N and stdin name no secret.
void star_secret_value(std::string& text, const Word& word, bool openssl) {
  const std::string_view v = word.value;
  if (v.starts_with("pass:")) {
    star(text, word, 5);
    return;
  }
  if (openssl &&
      (v.starts_with("env:") || v.starts_with("file:") || v.starts_with("fd:") || v == "stdin")) {
    return;
  }
  star(text, word, 0);
}

// The password of "scheme://user:SECRET@host...".
void star_url_secret(std::string& text, const Word& word) {
  const std::size_t scheme = word.value.find("://");
  if (scheme == std::string::npos) return;
  const std::size_t at = word.value.rfind('@');
  const std::size_t colon = word.value.find(':', scheme + 3);
  if (at != std::string::npos && colon < at) star(text, word, colon + 1, at);
}

void mask_text(std::string& text, int depth);

void mask_command(std::string& text, const SimpleCommand& words, int depth) {
  bool mysql_client = false;
  bool openssl = false;
  // Between "sshpass" and the command it runs come sshpass's own options;
  // -p, -f, -d and -P take the next word as their value.
  enum class Sshpass { none, option, value } sshpass = Sshpass::none;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const Word& word = words[k];
    const std::string_view v = word.value;
    const Word* next = k + 1 < words.size() ? &words[k + 1] : nullptr;
    mysql_client = mysql_client || names_mysql_client(v);
    openssl = openssl || program_of(v).starts_with("openssl");

    if (sshpass == Sshpass::value) {
      sshpass = Sshpass::option;
    } else if (sshpass == Sshpass::option) {
      const bool takes_value = v == "-p" || v == "-f" || v == "-d" || v == "-P";
      if (v == "-p" && next) star(text, *next, 0);
      if (v.starts_with("-p") && v.size() > 2) star(text, word, 2);
      if (takes_value) sshpass = Sshpass::value;
      if (!v.starts_with('-')) sshpass = Sshpass::none;
    }
    if (program_of(v) == "sshpass") sshpass = Sshpass::option;

    if (const std::size_t pos = assigned_secret(v); pos != std::string::npos) star(text, word, pos);
    if (const std::size_t pos = named_secret(v); pos != std::string::npos) star(text, word, pos);
    if ((v == "--password" || v == "--passwd") && next) star(text, *next, 0);
    // A MySQL client's -password is -p with the value "assword".
    const bool mysql_p = mysql_client && v.starts_with("-p");
    if (!mysql_p && secret_value_follows(v) && next) star_secret_value(text, *next, openssl);
    if (openssl && v == "-k" && next) star(text, *next, 0);
    if (mysql_p) {
      if (v.size() > 2) star(text, word, 2);
      if (v.size() == 2) star_after_bare_p(text, word);
    }
    if (v == "-u" && next) star_user_secret(text, *next, 0, ":,");
    if (v == "--user" && next) star_user_secret(text, *next, 0, ":,%");
    if (v == "-U" && next) star_user_secret(text, *next, 0, "%:");
    if (v.starts_with("--user=")) star_user_secret(text, word, 7, ":,%");
    if (v.starts_with("-u") && !v.starts_with("--")) star_user_secret(text, word, 2, ":,");
    if (v.starts_with("-U")) star_user_secret(text, word, 2, "%:");
    star_url_secret(text, word);

    if (word.quoted() && depth < max_nesting) {
      std::string inner = word.value;
      mask_text(inner, depth + 1);
      for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '*') text[word.at[i]] = '*';
      }
    }
  }
}

void mask_text(std::string& text, int depth) {
  for (const SimpleCommand& words : split_commands(text)) mask_command(text, words, depth);
}

}  // namespace

void mask_passwords(std::string& command) { mask_text(command, 0); }
