// The firewall's rules as text, walked for a new TCP connection to the media port.

#include "doctor/firewall.h"

#include <chrono>
#include <optional>
#include <vector>

#include "base/text.h"
#include "utils/media_probe.h"
#include "utils/program_run.h"

namespace velza::doctor {

namespace {

// What a rule does to the connection, once its conditions are read.
enum class Verdict { None, Accept, Drop };

// What one rule says of the connection, filled by the two rule readers and weighed by take(). The
// three fields stay apart because take() treats an unjudged condition differently for an accept
// than for a drop. A rule without a verdict, such as a bare counter, keeps Verdict::None and
// decides nothing.
struct RuleMatch {
    bool matches = true;     // every condition judged holds (or could not be judged)
    bool uncertain = false;  // some condition could not be judged
    Verdict verdict = Verdict::None;
};

// Tokens of an nft rule: words, quoted strings (quotes dropped) and brace sets as one token
// each ("{ 3500, 3502 }" -> "3500,3502").
std::vector<std::string> nft_tokens(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '"') {
            const std::size_t end = line.find('"', i + 1);
            // A quote or brace that is never closed runs to the end of the line. That is the usual
            // case for an opening line: "table inet filter {" gives "table", "inet", "filter" and
            // an empty token, so callers test for a minimum number of words, not an exact one.
            const std::size_t stop = end == std::string_view::npos ? line.size() : end;
            out.emplace_back(line.substr(i + 1, stop - i - 1));
            i = stop + 1;
            continue;
        }
        if (c == '{') {
            const std::size_t end = line.find('}', i);
            const std::size_t stop = end == std::string_view::npos ? line.size() : end;
            std::string set;
            for (char d : line.substr(i + 1, stop - i - 1)) {
                if (d != ' ' && d != '\t') {
                    set += d;
                }
            }
            out.push_back(set);
            i = stop + 1;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') {
            ++end;
        }
        out.emplace_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

// Splits without copying, so the items are views that last only as long as the text behind them.
// Empty items are dropped: "22,,80" gives "22" and "80", and an empty text gives an empty list.
std::vector<std::string_view> split_list(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        std::string_view item = text.substr(start, at == std::string_view::npos ? at : at - start);
        if (!item.empty()) {
            out.push_back(item);
        }
        if (at == std::string_view::npos) {
            return out;
        }
        start = at + 1;
    }
}

// Whether a port list ("3500", "3500-4499", "22,3500-3510"; iptables writes ranges with ':')
// holds the port; nullopt when an item is no number (a service name).
std::optional<bool> port_in(std::string_view list, unsigned port, char range_sep) {
    // An empty list holds no port, so the answer is false and not nullopt. For "22,3500-3510" and
    // port 3502 the first item misses, the second holds, and the result is true.
    bool in = false;
    for (std::string_view item : split_list(list, ',')) {
        const std::size_t dash = item.find(range_sep);
        auto low = whole_number<unsigned>(item.substr(0, dash));
        auto high =
            dash == std::string_view::npos ? low : whole_number<unsigned>(item.substr(dash + 1));
        // One unreadable item makes the whole list unjudged, even after an earlier item held the
        // port: the caller then marks the rule uncertain. A reference to a named set, "@ports",
        // ends here too.
        if (!low || !high) {
            return std::nullopt;
        }
        in = in || (*low <= port && port <= *high);
    }
    return in;
}

// An interface name against a rule's ("eth*" is a prefix, as both tools write it).
bool interface_fits(std::string_view pattern, std::string_view name) {
    if (!pattern.empty() && pattern.back() == '*') {
        return name.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
    }
    if (!pattern.empty() && pattern.back() == '+') {  // iptables' wildcard
        return name.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
    }
    return pattern == name;
}

// Protocols that a new TCP connection cannot match, by name or by IP protocol number. The caller
// asks for a field such as "dport" or "type" after the word before it rules the line out.
bool other_protocol(std::string_view word) {
    return word == "udp" || word == "udplite" || word == "sctp" || word == "dccp" ||
           word == "icmp" || word == "icmpv6" || word == "igmp" || word == "esp" || word == "ah" ||
           word == "17" || word == "1" || word == "58";
}

// Reads the rule from left to right, each branch leaving k on the last word it used so that the
// loop's ++k goes to the next condition. A failed condition clears matches but reading goes on.
// For "tcp dport 3500-4499 drop" and port 3500 the range holds, the verdict is Drop, and nothing
// is uncertain.
RuleMatch read_nft_rule(std::string_view line, unsigned port, std::string_view interface) {
    RuleMatch m;
    const auto t = nft_tokens(line);
    auto at = [&](std::size_t k) -> std::string_view {
        return k < t.size() ? std::string_view(t[k]) : std::string_view();
    };
    // The first verdict ends the reading, so what follows it, such as the "with ..." part of a
    // reject or a trailing comment, is not taken for a condition that cannot be judged.
    for (std::size_t k = 0; k < t.size() && m.verdict == Verdict::None; ++k) {
        const std::string_view w = t[k];
        if (w == "counter") {
            if (at(k + 1) == "packets") {
                // "counter packets 0 bytes 0" has four words after "counter"; k lands on the last
                // of them. Without this skip the numbers would reach the last branch and make a
                // plain rule uncertain.
                k += 4;
            }
        } else if (w == "comment") {
            ++k;
        } else if (w == "log") {
            // Its options run up to the verdict.
            while (k + 1 < t.size() && t[k + 1] != "accept" && t[k + 1] != "drop" &&
                   t[k + 1] != "reject") {
                ++k;
            }
        } else if (w == "drop" || w == "reject") {
            m.verdict = Verdict::Drop;
        } else if (w == "accept") {
            m.verdict = Verdict::Accept;
        } else if (w == "jump" || w == "goto" || w == "return" || w == "continue" || w == "queue" ||
                   w == "vmap") {
            // Giving up on the match lets the walk go on to the chain's next rule, whatever
            // conditions stood before the jump.
            return RuleMatch{.matches = false};  // not followed: decides nothing here
        } else if ((w == "tcp" || w == "th") && at(k + 1) == "dport") {
            // "th" is the transport header of whichever protocol was named before, as in "meta
            // l4proto { tcp, udp } th dport 3500", so its port is judged like a TCP port.
            k += 2;
            bool negated = false;
            if (at(k) == "!=") {
                negated = true;
                ++k;
            }
            auto in = port_in(at(k), port, '-');
            if (!in) {
                // The negation plays no part here: an unreadable list is as unknown when negated
                // as when it is not. For a readable one, "!= 22" with port 3500 has in false and
                // negated true; they differ, so the rule still matches.
                m.uncertain = true;
            } else if (*in == negated) {
                m.matches = false;
            }
        } else if (other_protocol(w) && (at(k + 1) == "dport" || at(k + 1) == "sport" ||
                                         at(k + 1) == "type" || at(k + 1) == "length")) {
            m.matches = false;  // a rule of another protocol
            k += 2;
        } else if (w == "tcp") {
            // "tcp flags ..." and the like: something of TCP this walk does not judge.
            m.uncertain = true;
        } else if ((w == "meta" && at(k + 1) == "l4proto") ||
                   ((w == "ip" && at(k + 1) == "protocol") ||
                    (w == "ip6" && at(k + 1) == "nexthdr"))) {
            // Moves past both words to the value, which may be one protocol or a set. "{ tcp, udp
            // }" arrives as the single token "tcp,udp", and one TCP item in it is enough.
            k += 2;
            bool negated = false;
            if (at(k) == "!=") {
                negated = true;
                ++k;
            }
            bool tcp = false;
            for (std::string_view p : split_list(at(k), ',')) {
                tcp = tcp || p == "tcp" || p == "6";
            }
            if (tcp == negated) {
                m.matches = false;
            }
        } else if (w == "l4proto") {
            // "meta l4proto" written short.
            ++k;
            if (at(k) != "tcp" && at(k) != "6") {
                m.matches = false;
            }
        } else if (w == "iifname" || w == "iif" ||
                   (w == "meta" && (at(k + 1) == "iifname" || at(k + 1) == "iif"))) {
            k += w == "meta" ? 2 : 1;
            bool negated = false;
            if (at(k) == "!=") {
                negated = true;
                ++k;
            }
            bool fits = false;
            for (std::string_view name : split_list(at(k), ',')) {
                fits = fits || interface_fits(name, interface);
            }
            // The condition fails when the name fits and is negated, or does not fit and is not.
            // For eth0, "iifname != lo" has fits false and negated true, so the rule still
            // matches; "iifname lo" has both false and does not.
            if (fits == negated) {
                m.matches = false;
            }
        } else if (w == "ct" && at(k + 1) == "state") {
            k += 2;
            bool negated = false;
            if (at(k) == "!=") {
                negated = true;
                ++k;
            }
            // The connection judged is a new one, so only a state list with "new" in it holds. The
            // common "ct state established,related accept" is therefore passed over and cannot
            // hide a drop further down.
            bool fresh = false;
            for (std::string_view s : split_list(at(k), ',')) {
                fresh = fresh || s == "new";
            }
            if (fresh == negated) {
                m.matches = false;
            }
        } else {
            // A source address, a mark, a limit: not judged here.
            m.uncertain = true;
        }
    }
    return m;
}

// The lines that say something: blanks around them dropped, empty lines and comments left out.
std::vector<std::string_view> rule_lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::string_view line : split_list(text, '\n')) {
        line = trim(line, kCWhiteSpace);
        if (!line.empty() && line.front() != '#') {
            out.push_back(line);
        }
    }
    return out;
}

// One base chain's walk: the first deciding rule, or the policy.
struct ChainWalk {
    std::string where;
    bool on_input_path = false;
    bool policy_drops = false;
    bool decided = false;  // a rule already let the connection through or dropped it
    std::optional<FirewallVerdict> drop{};
};

// Applies one rule to a chain's walk. Rules must come in the order they stand in, because the
// first that decides closes the chain to later ones. Chains off the input path are turned away
// here, so callers may pass every rule they read.
void take(ChainWalk& chain, const RuleMatch& m, std::string_view rule, const char* source,
          FirewallVerdict& out) {
    if (!chain.on_input_path || chain.decided) {
        return;
    }
    // Counted before the match is looked at, so the total covers rules that did not apply as well,
    // but not those standing after the deciding rule of their chain.
    ++out.rules;
    if (!m.matches || m.verdict == Verdict::None) {
        return;
    }
    if (m.verdict == Verdict::Accept) {
        // An accept that rests on a condition not judged may not hold for the renderer.
        if (!m.uncertain) {
            chain.decided = true;
        }
        return;
    }
    chain.decided = true;
    chain.drop = FirewallVerdict{.kind = FirewallVerdict::Kind::Drops,
                                 .source = source,
                                 .rule = std::string(rule),
                                 .where = chain.where,
                                 .uncertain = m.uncertain};
}

// Ends a chain: its policy decides when no rule did. The first drop found is the one told.
void finish(ChainWalk& chain, const char* source, FirewallVerdict& out,
            std::optional<FirewallVerdict>& first) {
    if (chain.on_input_path && !chain.decided && chain.policy_drops) {
        chain.drop = FirewallVerdict{.kind = FirewallVerdict::Kind::Drops,
                                     .source = source,
                                     .rule = "policy drop",
                                     .where = chain.where};
    }
    // Later drops are let go but the walk over the other chains goes on, so the rule count still
    // covers the whole ruleset.
    if (chain.drop && !first) {
        first = chain.drop;
    }
    (void)out;
    // The blank walk is off the input path and has no drop, so ending the same chain a second time
    // would add nothing.
    chain = ChainWalk{};
}

}  // namespace

// Goes through the listing line by line, keeping the current table and chain as state: a table
// line sets the families, a chain line starts a walk, its "type" line puts it on the path or not,
// and the closing brace ends it. A chain with policy drop whose one rule is "tcp dport 22 accept"
// gives Drops with the rule "policy drop" for port 3500.
FirewallVerdict judge_nft_ruleset(std::string_view ruleset, unsigned port,
                                  std::string_view interface) {
    FirewallVerdict out{.kind = FirewallVerdict::Kind::LetsIn, .source = "nftables"};
    std::optional<FirewallVerdict> first;
    std::string table;
    bool table_on_path = false;
    ChainWalk chain;
    bool in_chain = false;
    bool in_block = false;  // a set, map or flowtable: its lines are no rules
    for (const std::string_view line : rule_lines(ruleset)) {
        const auto words = nft_tokens(line);
        if (words.empty()) {
            continue;
        }
        if (words[0] == "table" && words.size() >= 3) {
            // "table inet filter {": the families whose hooks see an incoming IP packet.
            table = words[1] + " " + words[2];
            table_on_path =
                words[1] == "ip" || words[1] == "ip6" || words[1] == "inet" || words[1] == "netdev";
            continue;
        }
        if (words[0] == "chain" && words.size() >= 2) {
            in_chain = true;
            // A new walk starts off the input path. Only a "type ... hook" line can put it there,
            // so a chain without a hook, which the kernel enters only by a jump, keeps its rules
            // out of the count and the verdict.
            chain = ChainWalk{.where = "table " + table + ", chain " + words[1]};
            continue;
        }
        if ((words[0] == "set" || words[0] == "map" || words[0] == "flowtable") && !in_chain) {
            in_block = true;
            continue;
        }
        if (line == "}") {
            if (in_chain) {
                finish(chain, "nftables", out, first);
                in_chain = false;
            } else if (in_block) {
                in_block = false;
            }
            continue;
        }
        // Passes over what stands in a table outside its chains, such as the elements of a set,
        // which would otherwise be read as rules.
        if (!in_chain) {
            continue;
        }
        if (words[0] == "type") {
            // "type filter hook input priority filter; policy drop;"
            for (std::size_t k = 0; k + 1 < words.size(); ++k) {
                if (words[k] == "hook") {
                    std::string hook = words[k + 1];
                    chain.on_input_path =
                        table_on_path &&
                        (hook == "input" || hook == "prerouting" || hook == "ingress");
                }
                if (words[k] == "policy") {
                    // The word still has its semicolon, "drop;", as tokens end only at blanks;
                    // hence the test of its beginning in place of equality.
                    chain.policy_drops = words[k + 1].rfind("drop", 0) == 0;
                }
            }
            continue;
        }
        if (words[0] == "policy" && words.size() >= 2) {
            chain.policy_drops = words[1].rfind("drop", 0) == 0;
            continue;
        }
        take(chain, read_nft_rule(line, port, interface), line, "nftables", out);
    }
    if (first) {
        // The verdict was made in the middle of the walk, with its count at zero, so the final
        // count is put in here.
        first->rules = out.rules;
        return *first;
    }
    return out;
}

namespace {

// Reads the words of an "-A CHAIN ..." line, starting at the third. An option takes its value
// through next(), which moves k onto it. For "-A INPUT ! -i lo -p tcp --dport 3500:4499 -j DROP",
// with eth0 and port 3500, all three conditions hold and the verdict is Drop.
RuleMatch read_iptables_rule(const std::vector<std::string>& t, unsigned port,
                             std::string_view interface) {
    RuleMatch m;
    bool negated = false;
    for (std::size_t k = 2; k < t.size(); ++k) {
        const std::string& w = t[k];
        auto next = [&]() -> std::string_view {
            return k + 1 < t.size() ? std::string_view(t[++k]) : std::string_view();
        };
        if (w == "!") {
            negated = true;
            // Goes round the reset at the foot of the loop, so that the "!" is still in force for
            // the option after it and for that one alone.
            continue;
        }
        if (w == "-p" || w == "--protocol") {
            const std::string_view p = next();
            if ((p == "tcp" || p == "6" || p == "all") == negated) {
                m.matches = false;
            }
        } else if (w == "--dport" || w == "--destination-port" || w == "--dports" ||
                   w == "--destination-ports") {
            auto in = port_in(next(), port, ':');
            if (!in) {
                m.uncertain = true;
            } else if (*in == negated) {
                m.matches = false;
            }
        } else if (w == "-i" || w == "--in-interface") {
            if (interface_fits(next(), interface) == negated) {
                m.matches = false;
            }
        } else if (w == "--ctstate" || w == "--state") {
            bool fresh = false;
            for (std::string_view s : split_list(next(), ',')) {
                fresh = fresh || s == "NEW";
            }
            if (fresh == negated) {
                m.matches = false;
            }
        } else if (w == "-m" || w == "--match") {
            (void)next();  // the match module itself says nothing; its options follow
        } else if (w == "-j" || w == "--jump") {
            const std::string_view target = next();
            if (target == "DROP" || target == "REJECT") {
                m.verdict = Verdict::Drop;
            } else if (target == "ACCEPT") {
                m.verdict = Verdict::Accept;
            } else if (target == "LOG" || target == "NFLOG" || target == "MARK" ||
                       target == "CONNMARK") {
                return RuleMatch{.matches = false};  // goes on to the next rule
            } else {
                return RuleMatch{.matches = false};  // a chain of its own: not followed
            }
            // Words after the target are its own options, such as "--reject-with", and would count
            // as unjudged conditions if they were read.
            break;
        } else if (w == "-g" || w == "--goto") {
            return RuleMatch{.matches = false};
        } else if (w == "--comment") {
            (void)next();
        } else if (!w.empty() && w[0] == '-') {
            // A source address, a mark, a limit: not judged here (its value is skipped too).
            m.uncertain = true;
            if (k + 1 < t.size() && (t[k + 1].empty() || t[k + 1][0] != '-')) {
                ++k;
            }
        }
        negated = false;
    }
    return m;
}

// Words of an iptables-save line; quoted comments are one word.
std::vector<std::string> iptables_words(std::string_view line) {
    return nft_tokens(line);
}

}  // namespace

// Unlike in the nft listing, a table names its chains first and their rules follow, mixed, so one
// walk per chain is kept open and each "-A" line goes to the walk of its name. They are all ended
// together at the table's end.
FirewallVerdict judge_iptables_rules(std::string_view saved, unsigned port,
                                     std::string_view interface) {
    FirewallVerdict out{.kind = FirewallVerdict::Kind::LetsIn, .source = "iptables"};
    std::optional<FirewallVerdict> first;
    std::string table;
    // The chains on the input path of each table, walked in the order their rules come.
    struct Chain {
        std::string name;
        ChainWalk walk;
    };
    std::vector<Chain> chains;
    // Ends the walks in the order their chains were declared, which settles which drop is the
    // first. The list must then be emptied, because another table may have a chain of the same
    // name.
    auto flush = [&]() {
        for (auto& c : chains) {
            finish(c.walk, "iptables", out, first);
        }
        chains.clear();
    };
    for (const std::string_view line : rule_lines(saved)) {
        if (line.front() == '*') {
            flush();
            table = std::string(line.substr(1));
            continue;
        }
        if (line == "COMMIT") {
            flush();
            continue;
        }
        const auto words = iptables_words(line);
        if (line.front() == ':' && words.size() >= 2) {
            // ":INPUT DROP [0:0]": a built-in chain and its policy.
            const std::string name = words[0].substr(1);
            // Being called INPUT is not enough: the table has to fit as well. A user's own chain,
            // ":DOCKER - [0:0]", is kept in the list but is off the path, so its rules change
            // nothing.
            const bool on_path = ((table == "filter" || table == "mangle") && name == "INPUT") ||
                                 ((table == "raw" || table == "mangle") && name == "PREROUTING");
            chains.push_back(Chain{.name = name,
                                   .walk = ChainWalk{.where = "table " + table + ", chain " + name,
                                                     .on_input_path = on_path,
                                                     .policy_drops = words[1] == "DROP"}});
            continue;
        }
        if (words.size() >= 2 && words[0] == "-A") {
            for (auto& c : chains) {
                if (c.name == words[1]) {
                    take(c.walk, read_iptables_rule(words, port, interface), line, "iptables", out);
                }
            }
        }
    }
    // Ends the last table when the text stops without a COMMIT; after a COMMIT the list is empty
    // and this does nothing.
    flush();
    if (first) {
        first->rules = out.rules;
        return *first;
    }
    return out;
}

namespace {

// The bound is for each tool, so a run in which both time out can hold the caller for about ten
// seconds.
constexpr std::chrono::seconds kToolBound{5};
constexpr std::size_t kRulesLimit = 8u << 20;

// The first line of what a tool said when it failed, for the report.
std::string why_not(const std::string& tool, const Error& err) {
    return tool + ": " + err.message();
}

}  // namespace

// A clean run of nft settles the matter, even with an empty ruleset, which gives LetsIn with zero
// rules. Only a failed start, a timeout or a nonzero status leads on to iptables-save. When that
// fails too, both reasons are joined: "nft: timed out; iptables-save: timed out".
FirewallVerdict check_firewall(unsigned port, const std::string& interface) {
    std::string reasons;
    if (auto nft = utils::run_bounded("nft", {"list", "ruleset"}, kToolBound,
                                      {.out_limit = kRulesLimit})) {
        // Output of a run that timed out may stop halfway, and a cut ruleset could lack the very
        // rule that drops, so it is not judged.
        if (nft->status == 0 && !nft->timed_out) {
            return judge_nft_ruleset(nft->out, port, interface);
        }
        reasons =
            "nft: " + (nft->timed_out ? std::string("timed out") : utils::last_line(nft->err));
    } else {
        reasons = why_not("nft", nft.error());
    }
    if (auto ipt =
            utils::run_bounded("iptables-save", {}, kToolBound, {.out_limit = kRulesLimit})) {
        if (ipt->status == 0 && !ipt->timed_out) {
            return judge_iptables_rules(ipt->out, port, interface);
        }
        reasons += "; iptables-save: " +
                   (ipt->timed_out ? std::string("timed out") : utils::last_line(ipt->err));
    } else {
        reasons += "; " + why_not("iptables-save", ipt.error());
    }
    return FirewallVerdict{.kind = FirewallVerdict::Kind::Unread, .reason = reasons};
}

}  // namespace velza::doctor
