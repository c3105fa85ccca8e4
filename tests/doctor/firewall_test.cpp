// The firewall rules as nft and iptables-save print them, walked for a new TCP connection to the
// media port: which rule or policy stops it, and where a rule that comes first lets it in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doctor/firewall.h"

namespace velza::doctor {
namespace {

using Kind = FirewallVerdict::Kind;

// Wraps one hook line and its rules in a table with a single chain named input, indented by tabs.
// The text ends in a newline, so two results can be joined into a ruleset of two tables, as the
// row with a first and a second table does.
std::string nft_chain(const std::string& head, const std::string& rules,
                      const std::string& table = "table inet filter") {
    // The brace that closes the chain follows the rules directly, so each rule passed in must
    // bring its own two tabs and its final newline. Empty rules give a chain with nothing but its
    // hook line and policy.
    return table + " {\n\tchain input {\n\t\t" + head + "\n" + rules + "\t}\n}\n";
}
// With this head a packet that no rule stops gets through, so a Drops verdict has to come from a
// rule.
const std::string kInputAccept = "type filter hook input priority filter; policy accept;";
// With this head an unmatched packet is stopped by the policy, so a row needs a matching accept to
// end as LetsIn on the IP input path.
const std::string kInputDrop = "type filter hook input priority filter; policy drop;";

// One row for both the nft and the iptables table. The last two fields have defaults, so a LetsIn
// row gives just name, rules and kind.
struct Case {
    std::string name;
    std::string rules;
    Kind kind;
    // It is compared as a whole string, without the leading tabs of the ruleset. Where the policy
    // decides, the expected text is "policy drop".
    std::string rule = "";  // the rule told for Drops
    // True where the dropping rule also tests a source address, so that it may or may not hit the
    // connection in question.
    bool uncertain = false;
};

// Each row is a complete ruleset with the verdict expected for a new TCP connection to port 3500
// arriving on cp0. Rows differ in one point at a time, such as the port match, the interface, the
// connection state or the hook, so a failing row points to the part of the walk that broke.
TEST(Firewall, WalksNftRulesAsTheKernelDoes) {
    // Port 3500 lies in 3500-4499 and also satisfies "!= 22", so both rules drop it. With policy
    // drop, accepting established traffic and port 22 does not help a new connection, which falls
    // through to the policy; adding 3500-3510 lets it in. In the "accepted first" row the bare
    // drop comes after the accept and must not be reached.
    const std::vector<Case> cases = {
        {"no rules at all", "", Kind::LetsIn},
        {"a range that holds the port", nft_chain(kInputAccept, "\t\ttcp dport 3500-4499 drop\n"),
         Kind::Drops, "tcp dport 3500-4499 drop"},
        {"a set with a counter, rejected",
         nft_chain(
             kInputAccept,
             "\t\ttcp dport { 22, 3500 } counter packets 3 bytes 180 reject with tcp reset\n"),
         Kind::Drops, "tcp dport { 22, 3500 } counter packets 3 bytes 180 reject with tcp reset"},
        {"another port", nft_chain(kInputAccept, "\t\ttcp dport 8080 drop\n"), Kind::LetsIn},
        {"UDP only", nft_chain(kInputAccept, "\t\tudp dport 3500 drop\n"), Kind::LetsIn},
        {"every port but SSH", nft_chain(kInputAccept, "\t\ttcp dport != 22 drop\n"), Kind::Drops,
         "tcp dport != 22 drop"},
        {"all TCP", nft_chain(kInputAccept, "\t\tmeta l4proto tcp drop\n"), Kind::Drops,
         "meta l4proto tcp drop"},
        {"accepted first", nft_chain(kInputAccept, "\t\ttcp dport 3500 accept\n\t\tdrop\n"),
         Kind::LetsIn},
        {"established only, then the policy",
         nft_chain(kInputDrop,
                   "\t\tct state established,related accept\n\t\ttcp dport 22 accept\n"),
         Kind::Drops, "policy drop"},
        {"the policy, and the port let in",
         nft_chain(kInputDrop,
                   "\t\tct state established,related accept\n\t\ttcp dport 3500-3510 "
                   "accept\n"),
         Kind::LetsIn},
        {"new connections dropped",
         nft_chain(kInputAccept, "\t\tct state new tcp dport 3500 drop\n"), Kind::Drops,
         "ct state new tcp dport 3500 drop"},
        {"invalid ones only", nft_chain(kInputAccept, "\t\tct state invalid drop\n"), Kind::LetsIn},
        {"another interface", nft_chain(kInputAccept, "\t\tiifname \"wg0\" tcp dport 3500 drop\n"),
         Kind::LetsIn},
        {"this interface", nft_chain(kInputAccept, "\t\tiifname \"cp0\" tcp dport 3500 drop\n"),
         Kind::Drops, "iifname \"cp0\" tcp dport 3500 drop"},
        {"a wildcard interface", nft_chain(kInputAccept, "\t\tiifname \"cp*\" drop\n"), Kind::Drops,
         "iifname \"cp*\" drop"},
        {"the interface let in, the rest dropped",
         nft_chain(kInputDrop, "\t\tiifname \"cp0\" accept\n"), Kind::LetsIn},
        // A source address cannot be judged here: dropped maybe, and an accept is not trusted.
        {"a source address",
         nft_chain(kInputAccept, "\t\tip saddr 10.77.0.0/24 tcp dport 3500 drop\n"), Kind::Drops,
         "ip saddr 10.77.0.0/24 tcp dport 3500 drop", true},
        {"an accept that rests on a source address",
         nft_chain(kInputDrop, "\t\tip saddr 10.0.0.0/8 accept\n"), Kind::Drops, "policy drop"},
        {"a jump is not followed", nft_chain(kInputAccept, "\t\ttcp dport 3500 jump other\n"),
         Kind::LetsIn},
        {"a chain on the output path",
         "table inet filter {\n\tchain output {\n\t\ttype filter hook output priority filter; "
         "policy drop;\n\t}\n}\n",
         Kind::LetsIn},
        {"a chain without a hook", "table inet filter {\n\tchain mine {\n\t\tdrop\n\t}\n}\n",
         Kind::LetsIn},
        {"a bridge table", nft_chain(kInputDrop, "", "table bridge filter"), Kind::LetsIn},
        {"a prerouting drop",
         nft_chain("type filter hook prerouting priority raw; policy accept;",
                   "\t\ttcp dport 3500 drop\n", "table ip raw"),
         Kind::Drops, "tcp dport 3500 drop"},
        // Every base chain must let it pass: an accept in one is no pass in the next.
        {"accepted in one table, dropped in another",
         nft_chain(kInputAccept, "\t\ttcp dport 3500 accept\n", "table ip first") +
             nft_chain(kInputAccept, "\t\ttcp dport 3500 drop\n", "table ip second"),
         Kind::Drops, "tcp dport 3500 drop"},
        {"a set of the table is no rule",
         "table inet filter {\n\tset blocked {\n\t\ttype ipv4_addr\n\t\telements = { 10.0.0.9 "
         "}\n\t}\n" +
             std::string("\tchain input {\n\t\t") + kInputAccept + "\n\t}\n}\n",
         Kind::LetsIn},
    };
    for (const auto& c : cases) {
        // All rows share the same assertions, so the row's name is needed in a failure message to
        // tell which one failed.
        SCOPED_TRACE(c.name);
        // The rows are written around these two values. With port 8080, for example, the "another
        // port" row would have to drop, and with wg0 the "another interface" row would.
        const auto v = judge_nft_ruleset(c.rules, 3500, "cp0");
        // Checked for LetsIn too, even when the ruleset is empty.
        EXPECT_EQ(v.source, "nftables");
        // A wrong kind ends the whole test, so later rows do not run; the rule is printed to show
        // what the walk stopped at.
        ASSERT_EQ(v.kind, c.kind) << v.rule;
        // The remaining fields are compared just for drops, so the defaults in a LetsIn row assert
        // nothing.
        if (c.kind == Kind::Drops) {
            EXPECT_EQ(v.rule, c.rule);
            EXPECT_EQ(v.uncertain, c.uncertain);
            // Tables and chains vary between rows, so this asks only that a chain is named. The
            // exact wording is pinned in the next test.
            EXPECT_NE(v.where.find("chain "), std::string::npos) << v.where;
        }
    }
}

// Uses a table name unlike the default one, so the location must be read from the ruleset. The
// interface is lo here, and a rule without an interface match still applies to it.
TEST(Firewall, ToldWhereTheRuleStands) {
    const auto v = judge_nft_ruleset(
        nft_chain(kInputAccept, "\t\ttcp dport 3500 drop\n", "table ip velza_lab"), 3500, "lo");
    ASSERT_EQ(v.kind, Kind::Drops);
    EXPECT_EQ(v.where, "table ip velza_lab, chain input");
    // The chain has one rule besides its hook line, and the hook line with its policy does not add
    // to the number.
    EXPECT_EQ(v.rules, 1);
}

TEST(Firewall, WalksIptablesSaveOutput) {
    // Builds a filter table in which only the INPUT policy varies; FORWARD and OUTPUT stay at
    // ACCEPT. COMMIT follows the rules directly, so each rule must end in a newline.
    auto saved = [](const std::string& policy, const std::string& rules) {
        return "# Generated by iptables-save\n*filter\n:INPUT " + policy +
               " [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n" + rules + "COMMIT\n";
    };
    // Here ranges use a colon: 3500 lies in 3000:4000 and in the 3500:3510 part of the multiport
    // list. An accept for lo does not match cp0, so the DROP policy decides, while "! -i cp0"
    // excludes the very interface being judged. LOG does not end the walk, which goes on to the
    // ACCEPT policy.
    const std::vector<Case> cases = {
        {"nothing", saved("ACCEPT", ""), Kind::LetsIn},
        {"the port", saved("ACCEPT", "-A INPUT -p tcp -m tcp --dport 3500 -j DROP\n"), Kind::Drops,
         "-A INPUT -p tcp -m tcp --dport 3500 -j DROP"},
        {"a range, rejected",
         saved("ACCEPT",
               "-A INPUT -p tcp -m tcp --dport 3000:4000 -j REJECT --reject-with "
               "icmp-port-unreachable\n"),
         Kind::Drops,
         "-A INPUT -p tcp -m tcp --dport 3000:4000 -j REJECT --reject-with icmp-port-unreachable"},
        {"multiport",
         saved("ACCEPT", "-A INPUT -p tcp -m multiport --dports 22,3500:3510 -j DROP\n"),
         Kind::Drops, "-A INPUT -p tcp -m multiport --dports 22,3500:3510 -j DROP"},
        {"UDP", saved("ACCEPT", "-A INPUT -p udp -m udp --dport 3500 -j DROP\n"), Kind::LetsIn},
        {"policy drop, loopback only", saved("DROP", "-A INPUT -i lo -j ACCEPT\n"), Kind::Drops,
         "policy drop"},
        {"policy drop, the port let in",
         saved("DROP",
               "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
               "-A INPUT -p tcp -m tcp --dport 3500 -j ACCEPT\n"),
         Kind::LetsIn},
        {"another interface", saved("ACCEPT", "-A INPUT -i docker0 -j DROP\n"), Kind::LetsIn},
        {"every interface but this one", saved("ACCEPT", "-A INPUT ! -i cp0 -j DROP\n"),
         Kind::LetsIn},
        {"a log rule goes on", saved("ACCEPT", "-A INPUT -p tcp --dport 3500 -j LOG\n"),
         Kind::LetsIn},
        {"a source address",
         saved("ACCEPT", "-A INPUT -s 10.0.0.0/8 -p tcp -m tcp --dport 3500 -j DROP\n"),
         Kind::Drops, "-A INPUT -s 10.0.0.0/8 -p tcp -m tcp --dport 3500 -j DROP", true},
        {"another chain than INPUT", saved("ACCEPT", "-A FORWARD -j DROP\n"), Kind::LetsIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Same port and interface as in the nft test, so rows of both tables can be read side by
        // side.
        const auto v = judge_iptables_rules(c.rules, 3500, "cp0");
        EXPECT_EQ(v.source, "iptables");
        ASSERT_EQ(v.kind, c.kind) << v.rule;
        if (c.kind == Kind::Drops) {
            // The expected rule is the full saved line, including "-A INPUT", except where the
            // policy decides.
            EXPECT_EQ(v.rule, c.rule);
            EXPECT_EQ(v.uncertain, c.uncertain);
            // Every row uses the same table, and INPUT is the one chain that may stop the
            // connection, so the full text can be compared here.
            EXPECT_EQ(v.where, "table filter, chain INPUT");
        }
    }
}

}  // namespace
}  // namespace velza::doctor
