#pragma once
// Whether this machine's own firewall lets a renderer's request for the media in: the rules of
// nftables (or, where nft cannot be run, of iptables) read as text and walked the way the kernel
// walks them for a new TCP connection to the media port through the serving interface. Every
// base chain on the input path must let it pass; in each, the first rule that matches and ends
// the walk (accept, drop, reject) decides, and the chain's policy decides when none does.
//
// A rule is matched on what it says of the protocol, the destination port, the interface and the
// connection state; a condition that cannot be judged from here (a source address, a mark) is
// taken to hold for a rule that drops and not to hold for one that accepts, so that a rule that
// may drop the media is told, with its text, rather than missed. Chains reached by a jump, and
// verdict maps, are not followed.
//
// Threads: any thread.

#include <string>
#include <string_view>

namespace velza::doctor {

struct FirewallVerdict {
    enum class Kind {
        LetsIn,  // no rule read stops the connection
        Drops,   // a rule or a policy drops (or rejects) it
        Unread,  // the rules could not be read
    };
    Kind kind = Kind::Unread;
    std::string source{};  // "nftables" or "iptables"
    // For Drops: the rule as the tool prints it ("tcp dport 3500-4499 drop"), or the policy
    // ("policy drop"), and where it stands ("table inet filter, chain input").
    std::string rule{};
    std::string where{};
    // For Drops: a condition of the rule could not be judged, so it may spare the renderer.
    bool uncertain = false;
    // For Unread: why ("nft: Operation not permitted (you may need to be root)").
    std::string reason{};
    int rules = 0;  // rules looked at in the chains on the input path
};

// The parse halves, for the output of "nft list ruleset" and of "iptables-save".
[[nodiscard]] FirewallVerdict judge_nft_ruleset(std::string_view ruleset, unsigned port,
                                                std::string_view interface);
[[nodiscard]] FirewallVerdict judge_iptables_rules(std::string_view saved, unsigned port,
                                                   std::string_view interface);

// Runs "nft list ruleset", else "iptables-save" (each bounded to a few seconds), and judges what
// it printed. Unread when neither could be run or read.
[[nodiscard]] FirewallVerdict check_firewall(unsigned port, const std::string& interface);

}  // namespace velza::doctor
