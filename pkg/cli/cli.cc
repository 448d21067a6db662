/*
 * Turns a command line into a Context of flag values and positional arguments, then prints help or
 * runs the app's action with it. Run builds a Parser, whose constructor fills in the defaults, and
 * Parse then overwrites them with what the arguments give. Int flags are kept twice, as the text
 * given and as the parsed number. The help flag is appended to the app's own flags both for
 * parsing and for the help text, so the two lists must stay in step.
 */
#include "pkg/cli/cli.h"

#include <algorithm>

#include "pkg/log/text.h"

namespace cli {

using base::Error;
using base::Result;
using base::Status;

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// '_' may only sit between digits, or between a base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  // The kind of the last character: '^' none yet, '0' a digit or base prefix, '_' an underscore,
  // '!' anything else. So "0x_1f" passes, while "_1", "1__0" and "12_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Error("parse error");
}

std::string FlagTitle(const Flag& f) {
  std::string value = f.kind == Flag::Kind::kBool ? "" : " value";
  std::string title = "--" + f.name + value;
  if (!f.alias.empty()) title += ", -" + f.alias + value;
  return title;
}

// An int default is shown even when it is 0, a string default only when not empty, and a bool
// default not at all.
std::string FlagUsage(const Flag& f) {
  std::string text = f.usage;
  if (f.kind == Flag::Kind::kInt) text += " (default: " + f.default_value + ")";
  if (f.kind == Flag::Kind::kString && !f.default_value.empty()) {
    text += " (default: " + logging::Quote(f.default_value) + ")";
  }
  return text;
}

const Flag kHelpFlag = Flag::Bool("help", "h", "show help");

}  // namespace

// Reads an optional sign, picks the base from the prefix, gathers the magnitude unsigned and
// checks the range last. "0x1F" gives 31, "010" gives 8 and "1_000" gives 1000.
Result<int64_t> ParseInt(const std::string& text) {
  const Error syntax("parse error");
  std::string_view s = text;
  if (s.empty()) return syntax;
  bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return syntax;
  int base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it: "0x" is read as octal, and its 'x' then fails
    // as a digit.
    char p = s.size() >= 3 ? Lower(s[1]) : 0;
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  uint64_t n = 0;
  bool overflow = false;
  bool underscores = false;
  for (char ch : s) {
    if (ch == '_') {
      underscores = true;
      continue;
    }
    char c = Lower(ch);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : 99;
    if (d >= base) return syntax;
    // Tests before multiplying, so n never wraps. The loop goes on after an overflow so that a bad
    // digit further along is still reported as a parse error, not as out of range.
    if (n > (UINT64_MAX - d) / base) overflow = true;
    if (!overflow) n = n * base + d;
  }
  // Takes the whole text, not s, because UnderscoresOk handles the sign and prefix itself.
  if (underscores && !UnderscoresOk(text)) return syntax;
  const uint64_t cutoff = uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, +9223372036854775808
  // is not. Negating as unsigned below avoids signed overflow for that lowest value.
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) return Error("value out of range");
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

int64_t Context::Int(const std::string& name) const {
  auto it = ints_.find(name);
  return it == ints_.end() ? 0 : it->second;
}

const std::string& Context::String(const std::string& name) const {
  // Static, so the reference returned for an unknown name stays valid after the call.
  static const std::string empty;
  auto it = values_.find(name);
  return it == values_.end() ? empty : it->second;
}

bool Context::Bool(const std::string& name) const { return String(name) == "true"; }

// Reads the flags of one command line into a Context.
class Parser {
 public:
  explicit Parser(const App& app) : flags_(app.flags) {
    flags_.push_back(kHelpFlag);
    for (const Flag& f : flags_) {
      ctx_.values_[f.name] = f.default_value;
      // The default's result is used without a check, so an int flag must be declared with a text
      // ParseInt accepts.
      if (f.kind == Flag::Kind::kInt) ctx_.ints_[f.name] = ParseInt(f.default_value).value();
    }
  }

  Status Parse(const std::vector<std::string>& args) {
    size_t i = 1;
    while (i < args.size()) {
      const std::string& s = args[i];
      // The first argument that is not a flag ends the flags; a lone "-" counts as such and stays
      // positional.
      if (s.size() < 2 || s[0] != '-') break;
      size_t dashes = s[1] == '-' ? 2 : 1;
      if (s == "--") {
        ++i;
        break;
      }
      std::string name = s.substr(dashes);
      if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s);
      ++i;
      std::optional<std::string> value;
      // Splits at the first '=', so "-a=b=c" gives the value "b=c", and "-a=" gives an empty value
      // rather than taking the next argument.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const Flag* flag = Find(name);
      if (flag == nullptr) return Error("flag provided but not defined: -" + name);
      if (flag->kind == Flag::Kind::kBool) {
        auto b = ParseBool(value.value_or("true"));
        // value is set here, since the "true" used in its absence parses.
        if (!b.ok()) return Error("invalid boolean value " + logging::Quote(*value) + " for -" + name + ": parse error");
        Set(*flag, *b ? "true" : "false");
        // A bool flag never takes the next argument: in "-x false", "false" becomes the first
        // positional argument.
        continue;
      }
      // The next argument is taken whatever it looks like, so "-n -5" passes "-5" as the value.
      if (!value && i < args.size()) value = args[i++];
      if (!value) return Error("flag needs an argument: -" + name);
      if (flag->kind == Flag::Kind::kInt) {
        auto n = ParseInt(*value);
        if (!n.ok()) {
          return Error("invalid value " + logging::Quote(*value) + " for flag -" + name + ": " + n.error().Text());
        }
        ctx_.ints_[flag->name] = *n;
      }
      Set(*flag, *value);
    }
    // The min matters for an empty args, where i is 1 but the size is 0.
    ctx_.args_.assign(args.begin() + std::min(i, args.size()), args.end());
    return base::Ok();
  }

  const Context& context() const { return ctx_; }

 private:
  // The first match wins, and the help flag is last, so an app flag with the alias "h" takes "-h"
  // from it.
  const Flag* Find(const std::string& name) const {
    for (const Flag& f : flags_) {
      if (f.name == name || (!f.alias.empty() && f.alias == name)) return &f;
    }
    return nullptr;
  }
  void Set(const Flag& f, std::string value) {
    ctx_.values_[f.name] = std::move(value);
    ctx_.set_[f.name] = true;
  }

  std::vector<Flag> flags_;
  Context ctx_;
};

std::string HelpText(const App& app, const std::string& program_path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string program = program_path.substr(program_path.rfind('/') + 1);
  std::string out = "NAME:\n   " + app.name + (app.usage.empty() ? "" : " - " + app.usage) + "\n\n";
  out += "USAGE:\n   " + program + " [global options] command [command options] [arguments...]\n\n";
  out += "COMMANDS:\n   help, h  Shows a list of commands or help for one command\n\n";
  out += "GLOBAL OPTIONS:\n";
  std::vector<Flag> flags = app.flags;
  flags.push_back(kHelpFlag);
  size_t width = 0;
  for (const Flag& f : flags) width = std::max(width, FlagTitle(f).size());
  for (const Flag& f : flags) {
    std::string title = FlagTitle(f);
    // Pads to the widest title plus two spaces, so the usage texts line up.
    out += "   " + title + std::string(width - title.size() + 2, ' ') + FlagUsage(f) + "\n";
  }
  return out;
}

Status Run(const App& app, const std::vector<std::string>& args, std::ostream& out) {
  std::string program = args.empty() ? app.name : args[0];
  Parser parser(app);
  if (Status st = parser.Parse(args); !st.ok()) {
    out << "Incorrect Usage. " << st.error().Text() << "\n\n" << HelpText(app, program);
    out.flush();
    return st;
  }
  const Context& ctx = parser.context();
  // Only the first positional argument is looked at, so "help" further along reaches the action as
  // an ordinary argument.
  bool help_command = !ctx.Args().empty() && (ctx.Args()[0] == "help" || ctx.Args()[0] == "h");
  if (ctx.Bool("help") || help_command) {
    out << HelpText(app, program);
    out.flush();
    return base::Ok();
  }
  if (!app.action) return base::Ok();
  return app.action(ctx);
}

}  // namespace cli
