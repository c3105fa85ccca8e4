#pragma once
// Command-line options with single-dash long names, in the manner of the common "flag" style:
// "-name value", "-name=value", booleans "-name" or "-name=true|false"; two dashes are accepted;
// parsing stops at the first non-option or after "--". Faults are reported on the error stream
// followed by the usage listing:
//   flag provided but not defined: -x
//   flag needs an argument: -v
//   invalid boolean value "maybe" for -tc: parse error
//   bad flag syntax: -=x
// "-h" / "-help" print the usage listing. The usage listing is "Usage of <program>:", one entry
// per option in ascending name order, and the epilogue if one is set.

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace velza {

class OptionSet {
  public:
    enum class Outcome { Ok, Help, Fault };

    explicit OptionSet(std::string program);

    void add_text(const std::string& name, std::string* target, std::string help);
    void add_bool(const std::string& name, bool* target, std::string help);

    // Parses the arguments after the program name. Writes faults and usage to `err`.
    Outcome parse(const std::vector<std::string>& args, std::ostream& err);

    // Names of the options that were given (once each).
    [[nodiscard]] const std::set<std::string>& given() const { return given_; }
    // Arguments left after parsing stopped.
    [[nodiscard]] const std::vector<std::string>& rest() const { return rest_; }

    void print_usage(std::ostream& err) const;
    // Text written after the option entries of the usage listing, as it is (none by default).
    void set_epilogue(std::string text);

  private:
    struct Option {
        bool is_bool = false;
        std::string* text = nullptr;
        bool* flag = nullptr;
        std::string help;
        std::string default_text;  // the value when added, shown in the listing when not zero
    };
    std::string program_;
    std::map<std::string, Option> options_;  // ordered by name for the usage listing
    std::set<std::string> given_;
    std::vector<std::string> rest_;
    std::string epilogue_;
};

}  // namespace velza
