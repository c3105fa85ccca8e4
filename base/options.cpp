// The option parser. Its messages and the usage listing are part of the program's interface, so
// they follow the common single-dash "flag" style letter for letter.

#include "base/options.h"

#include "base/quote.h"

namespace velza {

namespace {

// The truth values a boolean option accepts after "=".
bool parse_bool(const std::string& s, bool& out) {
    static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* y : yes) {
        if (s == y) {
            out = true;
            return true;
        }
    }
    for (const char* n : no) {
        if (s == n) {
            out = false;
            return true;
        }
    }
    // An unrecognised spelling such as "yes" or "tRUE" leaves out untouched, so the caller must go
    // by the return value.
    return false;
}

// The search resumes after the inserted text, not inside it. print_usage replaces "\n" with a text
// that itself holds "\n", which would otherwise be found again without end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos;
         pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

}  // namespace

OptionSet::OptionSet(std::string program) : program_(std::move(program)) {}

// The target's present value is copied as the default for the listing, so set it before adding the
// option; what parse stores later does not change the listing. A null target is allowed: parse
// then only records that the option was given. Adding a name again replaces its earlier entry.
void OptionSet::add_text(const std::string& name, std::string* target, std::string help) {
    Option o;
    o.text = target;
    o.help = std::move(help);
    o.default_text = target != nullptr ? *target : "";
    options_[name] = std::move(o);
}

void OptionSet::add_bool(const std::string& name, bool* target, std::string help) {
    Option o;
    o.is_bool = true;
    o.flag = target;
    o.help = std::move(help);
    o.default_text = target != nullptr && *target ? "true" : "false";
    options_[name] = std::move(o);
}

void OptionSet::print_usage(std::ostream& err) const {
    err << "Usage of " << program_ << ":\n";
    for (const auto& [name, o] : options_) {
        std::string line = "  -" + name;
        // A back-quoted word in the help names the value; the quotes are dropped.
        std::string help = o.help;
        // An empty value name means none is shown, which is the case for a boolean unless its help
        // has a back-quoted word.
        std::string value_name = o.is_bool ? "" : "string";
        if (const auto a = help.find('`'); a != std::string::npos) {
            if (const auto b = help.find('`', a + 1); b != std::string::npos) {
                value_name = help.substr(a + 1, b - a - 1);
                // With the help "listen on `addr` only", the value name becomes addr and the help
                // reads "listen on addr only".
                help = help.substr(0, a) + value_name + help.substr(b + 1);
            }
        }
        if (!value_name.empty()) {
            line += " " + value_name;
        }
        // One-letter booleans keep their help on the same line.
        if (line.size() <= 4) {
            // Two blanks, the dash and one letter make exactly four characters; a value name makes
            // the line longer, so "  -v string" takes the other branch.
            line += "\t";
        } else {
            line += "\n    \t";
        }
        line += replace_all(help, "\n", "\n    \t");
        if (o.is_bool) {
            if (o.default_text == "true") {
                line += " (default true)";
            }
        } else if (!o.default_text.empty()) {
            line += " (default " + quote(o.default_text) + ")";
        }
        err << line << "\n";
    }
    err << epilogue_;
}

void OptionSet::set_epilogue(std::string text) {
    epilogue_ = std::move(text);
}

OptionSet::Outcome OptionSet::parse(const std::vector<std::string>& args, std::ostream& err) {
    rest_.clear();
    std::size_t i = 0;
    // i is captured by reference, so rest_ begins wherever parsing stood when the fault was found.
    auto fault = [&](const std::string& message) {
        err << message << "\n";
        print_usage(err);
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                     args.end());
        return Outcome::Fault;
    };
    while (i < args.size()) {
        const std::string& s = args[i];
        // An empty argument or a lone "-" is not an option: it ends the parsing and stays in
        // rest_.
        if (s.size() < 2 || s[0] != '-') {
            break;
        }
        std::size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string name = s.substr(dashes);
        // Refuses forms such as "---x" and "-=x" while i still points at them, so rest_ begins
        // with the bad argument itself. Faults found further down come after the step past it.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fault("bad flag syntax: " + s);
        }
        ++i;
        bool has_value = false;
        std::string value;
        // Only the first "=" splits: "-v=a=b" gives name v and value "a=b". "-v=" counts as having
        // a value, the empty one.
        if (const auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            has_value = true;
            name = name.substr(0, eq);
        }
        auto it = options_.find(name);
        if (it == options_.end()) {
            // Looked at only after the lookup has failed, so a program may define its own "help"
            // or "h".
            if (name == "help" || name == "h") {
                print_usage(err);
                rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
                return Outcome::Help;
            }
            return fault("flag provided but not defined: -" + name);
        }
        Option& o = it->second;
        if (o.is_bool) {
            // A boolean never takes the next argument: "-tc false" sets true, and parsing then
            // stops at "false".
            bool v = true;
            if (has_value && !parse_bool(value, v)) {
                return fault("invalid boolean value " + quote(value) + " for -" + name +
                             ": parse error");
            }
            if (o.flag != nullptr) {
                *o.flag = v;
            }
        } else {
            // The next argument is taken whatever it looks like, so "-v -x" stores "-x" as the
            // value of v.
            if (!has_value && i < args.size()) {
                value = args[i++];
                has_value = true;
            }
            if (!has_value) {
                return fault("flag needs an argument: -" + name);
            }
            if (o.text != nullptr) {
                *o.text = value;
            }
        }
        // Reached only once the value was accepted. A repeated option stays one entry here, while
        // its target holds the last value.
        given_.insert(name);
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::Ok;
}

}  // namespace velza
