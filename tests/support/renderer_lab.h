#pragma once
// The network lab of scripts/lab.sh for the tests against a real renderer: two private namespaces
// joined by a veth pair, gmediarender or rygel in one, the control point's side in the other.
// The value brings the lab up and takes it down again whatever the test's outcome, so a failed
// assertion leaves no namespace and no renderer behind. Needs root.

#include <initializer_list>
#include <map>
#include <string>

namespace velza::testing {

class RendererLab {
  public:
    // `prefix` tells the tests' labs apart in `ip netns`; the pid and a count follow it, so two
    // labs of one run, or of two runs at once, never share a name.
    RendererLab(const std::string& prefix, const std::string& friendly_name,
                const std::string& kind = "gmediarender");
    ~RendererLab();
    RendererLab(const RendererLab&) = delete;
    RendererLab& operator=(const RendererLab&) = delete;

    [[nodiscard]] bool up() const { return up_; }
    // What "lab.sh up" printed, its errors included: the message of a failed bring-up.
    [[nodiscard]] const std::string& up_output() const { return up_output_; }
    // One of the assignments "up" prints (LAB_CP_NS, LAB_DESC_URL, ...); "" when absent.
    [[nodiscard]] std::string var(const std::string& key) const;
    [[nodiscard]] std::string cp_ns() const { return var("LAB_CP_NS"); }
    [[nodiscard]] std::string desc_url() const { return var("LAB_DESC_URL"); }
    [[nodiscard]] const std::string& id() const { return id_; }
    // The shell line "lab.sh WHAT ID" on this lab (renderer-stop, renderer-start, cp, ...).
    [[nodiscard]] std::string command(const std::string& what) const;
    // The renderer's own log so far, whether it still runs, and its standard error.
    [[nodiscard]] std::string renderer_log() const;

    [[nodiscard]] static std::string script();

  private:
    std::string id_;
    bool up_ = false;
    std::string up_output_;
    std::map<std::string, std::string> vars_;
};

// The path of the running test binary, for running one of its tests again inside a namespace.
[[nodiscard]] std::string self_path();

// Runs the test `filter` of this binary again inside the lab's control point namespace, where
// discovery reaches the renderer, with the words of `env` ("NAME=VALUE ...") set; prints what the
// inner run printed (its own test report) and gives its exit status (0: it passed; an inner
// run that matched no test or skipped its test counts as failed).
int run_self_in_lab(const RendererLab& lab, const std::string& filter, const std::string& env);

// The first of `tools` that is not on PATH; "" when all are there.
[[nodiscard]] std::string missing_tool(std::initializer_list<const char*> tools);

}  // namespace velza::testing
