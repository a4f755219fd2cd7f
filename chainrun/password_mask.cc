#include "password_mask.h"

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

bool names_mysql_client(std::string_view value) {
  const std::size_t slash = value.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? value : value.substr(slash + 1);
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

// The password in "user:SECRET" starting at `from` of the word's value.
void star_user_secret(std::string& text, const Word& word, std::size_t from) {
  const std::size_t colon = word.value.find(':', from);
  if (colon != std::string::npos) star(text, word, colon + 1);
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
  for (std::size_t k = 0; k < words.size(); ++k) {
    const Word& word = words[k];
    const std::string_view v = word.value;
    const Word* next = k + 1 < words.size() ? &words[k + 1] : nullptr;
    mysql_client = mysql_client || names_mysql_client(v);

    if (const std::size_t pos = assigned_secret(v); pos != std::string::npos) star(text, word, pos);
    if ((v == "--password" || v == "--passwd") && next) star(text, *next, 0);
    if (mysql_client && v.starts_with("-p")) {
      if (v.size() > 2) star(text, word, 2);
      if (v.size() == 2) star_after_bare_p(text, word);
    }
    if ((v == "-u" || v == "--user") && next) star_user_secret(text, *next, 0);
    if (v.starts_with("--user=")) star_user_secret(text, word, 7);
    if (v.starts_with("-u") && !v.starts_with("--")) star_user_secret(text, word, 2);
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
