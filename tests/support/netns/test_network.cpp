#include "tests/support/netns/test_network.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <sched.h>
#include <unistd.h>

#include "tests/support/netns/packet_delayer.hpp"
#include "tests/support/netns/rig_names.hpp"
#include "tests/support/netns/system_tools.hpp"

namespace kivo::test::netns {
namespace {

const std::filesystem::path& ip_program() {
  static const std::filesystem::path path = find_tool("ip");
  return path;
}
const std::filesystem::path& nft_program() {
  static const std::filesystem::path path = find_tool("nft");
  return path;
}
const std::filesystem::path& iptables_program() {
  static const std::filesystem::path path = find_tool("iptables");
  return path;
}

constexpr Node kNodes[] = {Node::core, Node::relay, Node::router_a, Node::router_b, Node::host_a, Node::host_b};

std::string node_suffix(Node node) {
  switch (node) {
    case Node::core: return "core";
    case Node::relay: return "relay";
    case Node::router_a: return "router-a";
    case Node::router_b: return "router-b";
    case Node::host_a: return "host-a";
    case Node::host_b: return "host-b";
  }
  return "?";
}

// The core's interface for each link.
std::string core_interface(Link link) {
  switch (link) {
    case Link::wan_a: return "wan_a";
    case Link::wan_b: return "wan_b";
    case Link::relay: return "pub";
  }
  return "?";
}

// Queue numbers in the core's namespace; each rig has its own namespace, so they never clash.
std::uint16_t delay_queue(Link link) { return static_cast<std::uint16_t>(1 + static_cast<int>(link)); }

void write_sysctl(const std::string& key, const std::string& value) {
  std::string path = "/proc/sys/" + key;
  std::ofstream out(path);
  out << value;
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string core_rules() {
  return R"(table inet kivo {
  counter a_to_b {}
  counter b_to_a {}
  counter a_to_relay {}
  counter relay_to_a {}
  counter b_to_relay {}
  counter relay_to_b {}
  counter cut_dropped {}
  counter loss_dropped {}
  set cut { type ifname . ifname; }
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname . oifname @cut counter name "cut_dropped" drop
    jump loss
    meta l4proto udp iifname "wan_a" oifname "wan_b" counter name "a_to_b"
    meta l4proto udp iifname "wan_b" oifname "wan_a" counter name "b_to_a"
    iifname "wan_a" oifname "pub" counter name "a_to_relay"
    iifname "pub" oifname "wan_a" counter name "relay_to_a"
    iifname "wan_b" oifname "pub" counter name "b_to_relay"
    iifname "pub" oifname "wan_b" counter name "relay_to_b"
  }
  chain loss {}
}
)";
}

std::string masquerade_rule(NatMode mode) {
  // fully-random rather than random: random still derives the port from a hash, so two
  // destinations could share a port by chance.
  return mode == NatMode::symmetric ? "oifname \"wan\" masquerade fully-random" : "oifname \"wan\" masquerade";
}

std::string router_rules(Side side) {
  Side other = side == Side::a ? Side::b : Side::a;
  std::string peer_public = TestNetwork::address(TestNetwork::router(other));
  std::string peer_host = TestNetwork::address(TestNetwork::host(other));
  std::string relay = TestNetwork::address(Node::relay);
  // Unsolicited packets are dropped before conntrack confirms them: an entry made by a peer's
  // early probe would otherwise take the tuple, and our own packet to that peer would then be
  // mapped to another port, breaking hole punching at random even with this NAT.
  return "table inet kivo {\n"
         "  counter sent_to_peer {}\n"
         "  counter from_peer {}\n"
         "  counter from_relay {}\n"
         "  counter dropped_unsolicited {}\n"
         "  chain prerouting {\n"
         "    type filter hook prerouting priority -150; policy accept;\n"
         "    iifname \"wan\" ct state established,related accept\n"
         "    iifname \"wan\" counter name \"dropped_unsolicited\" drop\n"
         "  }\n"
         "  chain forward {\n"
         "    type filter hook forward priority 0; policy accept;\n"
         "    iifname \"lan\" oifname \"wan\" meta l4proto udp ip daddr { " + peer_public + ", " + peer_host +
         " } counter name \"sent_to_peer\"\n"
         "    iifname \"wan\" oifname \"lan\" meta l4proto udp ip saddr " + peer_public +
         " counter name \"from_peer\"\n"
         "    iifname \"wan\" oifname \"lan\" ip saddr " + relay + " counter name \"from_relay\"\n"
         "  }\n"
         "  chain postrouting {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    " + masquerade_rule(NatMode::endpoint_independent) + "\n"
         "  }\n"
         "}\n";
}

PacketCount count_of(const nlohmann::json& counters, const std::string& name) {
  for (const auto& item : counters.at("nftables")) {
    if (!item.contains("counter")) continue;
    const auto& c = item.at("counter");
    if (c.at("name") == name) return {c.at("packets").get<std::uint64_t>(), c.at("bytes").get<std::uint64_t>()};
  }
  throw std::runtime_error("no nftables counter " + name);
}

}  // namespace

std::optional<std::string> TestNetwork::unavailable_reason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "needs root for network namespaces and nftables";
    for (const char* tool : {"ip", "nft", "iptables"}) {
      if (find_tool(tool).empty()) return std::string(tool) + " is not installed (scripts/setup installs it)";
    }
    // Root inside a container may still lack the right to make namespaces.
    bool allowed = false;
    std::thread([&] { allowed = ::unshare(CLONE_NEWNET) == 0; }).join();
    if (!allowed) return "no permission to create network namespaces";
    return std::nullopt;
  }();
  return reason;
}

TestNetwork::TestNetwork() {
  remove_stale_rigs();
  std::string prefix = new_rig_prefix();
  for (Node node : kNodes) names_[node] = prefix + node_suffix(node);
  try {
    build();
  } catch (...) {
    teardown();
    throw;
  }
}

TestNetwork::~TestNetwork() { teardown(); }

void TestNetwork::teardown() {
  // Held packets go out and the queues close before their namespace disappears.
  delayers_.clear();
  for (const auto& name : created_) remove_namespace(name);
  created_.clear();
}

const std::string& TestNetwork::namespace_name(Node node) const { return names_.at(node); }

std::string TestNetwork::address(Node node) {
  switch (node) {
    case Node::core: return "198.51.100.1";
    case Node::relay: return "198.51.100.10";
    case Node::router_a: return "192.0.2.2";
    case Node::router_b: return "203.0.113.2";
    case Node::host_a: return "10.0.1.2";
    case Node::host_b: return "10.0.2.2";
  }
  return {};
}

void TestNetwork::ip_batch(std::optional<Node> node, const std::vector<std::string>& commands) const {
  std::string path = (std::filesystem::temp_directory_path() / "kivo-rig-batch-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  std::string text;
  for (const auto& c : commands) text += c + "\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  try {
    if (!written) throw std::runtime_error("cannot write " + path);
    std::vector<std::string> args;
    if (node) args = {"-n", namespace_name(*node)};
    args.insert(args.end(), {"-batch", path});
    run_checked(ip_program(), args);
  } catch (...) {
    std::filesystem::remove(path);
    throw;
  }
  std::filesystem::remove(path);
}

void TestNetwork::nft(Node node, const std::string& script) const {
  run_checked(ip_program(), {"netns", "exec", namespace_name(node), nft_program().string(), script});
}

std::string TestNetwork::nft_json(Node node) const {
  return run_checked(ip_program(), {"netns", "exec", namespace_name(node), nft_program().string(), "-j", "list",
                                    "counters", "table", "inet", "kivo"});
}

void TestNetwork::build() {
  std::vector<std::string> add;
  for (Node node : kNodes) add.push_back("netns add " + namespace_name(node));
  // Named before they exist: a batch that fails halfway has made some of them.
  for (Node node : kNodes) created_.push_back(namespace_name(node));
  ip_batch(std::nullopt, add);
  // IPv6 off before any interface exists, so none gets even a link-local address.
  for (Node node : kNodes) {
    bool forwards = node == Node::core || node == Node::router_a || node == Node::router_b;
    run_in(node, [forwards] {
      write_sysctl("net/ipv6/conf/all/disable_ipv6", "1");
      write_sysctl("net/ipv6/conf/default/disable_ipv6", "1");
      write_sysctl("net/ipv4/ip_forward", forwards ? "1" : "0");
    });
  }

  // Both ends of each veth pair are made inside the namespaces, so the machine's own network
  // never sees them. Always "name"/"dev": iproute2 reads short bare words as keywords.
  struct Wire {
    Node left;
    std::string left_name, left_address;
    Node right;
    std::string right_name, right_address;
  };
  const Wire wires[] = {
      {Node::core, "pub", "198.51.100.1/24", Node::relay, "eth0", "198.51.100.10/24"},
      {Node::core, "wan_a", "192.0.2.1/24", Node::router_a, "wan", "192.0.2.2/24"},
      {Node::core, "wan_b", "203.0.113.1/24", Node::router_b, "wan", "203.0.113.2/24"},
      {Node::router_a, "lan", "10.0.1.1/24", Node::host_a, "eth0", "10.0.1.2/24"},
      {Node::router_b, "lan", "10.0.2.1/24", Node::host_b, "eth0", "10.0.2.2/24"},
  };
  std::map<Node, std::vector<std::string>> lines;
  for (const auto& w : wires) {
    lines[w.left].push_back("link add name " + w.left_name + " type veth peer name " + w.right_name + " netns " +
                            namespace_name(w.right));
    lines[w.left].push_back("addr add " + w.left_address + " dev " + w.left_name);
    lines[w.left].push_back("link set dev " + w.left_name + " up");
    lines[w.right].push_back("addr add " + w.right_address + " dev " + w.right_name);
    lines[w.right].push_back("link set dev " + w.right_name + " up");
  }
  for (Node node : kNodes) lines[node].push_back("link set dev lo up");
  // The core has no default route: what it does not know is dropped, private addresses included.
  lines[Node::relay].push_back("route add default via 198.51.100.1");
  lines[Node::router_a].push_back("route add default via 192.0.2.1");
  lines[Node::router_b].push_back("route add default via 203.0.113.1");
  lines[Node::host_a].push_back("route add default via 10.0.1.1");
  lines[Node::host_b].push_back("route add default via 10.0.2.1");
  // In this order each node's end of a wire exists before its batch runs. One batch per node:
  // on a busy machine each `ip` run costs some 30 ms.
  for (Node node : kNodes) ip_batch(node, lines[node]);

  nft(Node::core, core_rules());
  nft(Node::router_a, router_rules(Side::a));
  nft(Node::router_b, router_rules(Side::b));
}

void TestNetwork::set_nat(Side side, NatMode mode) {
  nft(router(side), "flush chain inet kivo postrouting\nadd rule inet kivo postrouting " + masquerade_rule(mode));
}

void TestNetwork::update_cuts() {
  std::vector<std::pair<std::string, std::string>> pairs;
  const Link links[] = {Link::wan_a, Link::wan_b, Link::relay};
  for (Link link : links) {
    if (!cut_[link]) continue;
    for (Link other : links) {
      if (other == link) continue;
      pairs.emplace_back(core_interface(link), core_interface(other));
      pairs.emplace_back(core_interface(other), core_interface(link));
    }
  }
  if (direct_cut_) {
    pairs.emplace_back("wan_a", "wan_b");
    pairs.emplace_back("wan_b", "wan_a");
  }
  // One transaction: the set never passes through a state that lets a packet slip by.
  std::string script = "flush set inet kivo cut\n";
  if (!pairs.empty()) {
    script += "add element inet kivo cut { ";
    for (size_t i = 0; i < pairs.size(); ++i)
      script += (i ? ", \"" : "\"") + pairs[i].first + "\" . \"" + pairs[i].second + "\"";
    script += " }\n";
  }
  nft(Node::core, script);
}

void TestNetwork::cut(Link link) {
  cut_[link] = true;
  update_cuts();
}

void TestNetwork::restore(Link link) {
  cut_[link] = false;
  update_cuts();
}

void TestNetwork::cut_direct() {
  direct_cut_ = true;
  update_cuts();
}

void TestNetwork::restore_direct() {
  direct_cut_ = false;
  update_cuts();
}

void TestNetwork::update_loss() {
  std::string script = "flush chain inet kivo loss\n";
  for (const auto& [link, percent] : loss_) {
    if (percent <= 0) continue;
    for (const char* direction : {"iifname", "oifname"}) {
      // numgen's range ends at 99, so "< 100" does not parse: all is written without it.
      std::string chance = percent == 100 ? "" : "numgen random mod 100 < " + std::to_string(percent) + " ";
      script += "add rule inet kivo loss " + std::string(direction) + " \"" + core_interface(link) + "\" " + chance +
                "counter name \"loss_dropped\" drop\n";
    }
  }
  nft(Node::core, script);
}

void TestNetwork::set_loss(Link link, int percent) {
  if (percent < 0 || percent > 100) throw std::invalid_argument("loss must be 0..100 %, not " + std::to_string(percent));
  loss_[link] = percent;
  update_loss();
}

void TestNetwork::set_delay(Link link, std::chrono::milliseconds delay) {
  if (delay.count() < 0) throw std::invalid_argument("negative delay");
  auto found = delayers_.find(link);
  const std::string queue = std::to_string(delay_queue(link));
  const std::string dev = core_interface(link);
  // Packets reach the queue in the mangle hooks, before the forward chain: one queue per link
  // on the way in and on the way out, so a packet crossing two delayed links waits for both.
  const std::vector<std::vector<std::string>> rules = {
      {"PREROUTING", "-i", dev},
      {"POSTROUTING", "-o", dev},
  };
  auto iptables = [&](const std::string& action, const std::vector<std::string>& rule) {
    std::vector<std::string> args = {"netns", "exec", namespace_name(Node::core), iptables_program().string(),
                                     "-w", "-t", "mangle", action};
    args.insert(args.end(), rule.begin(), rule.end());
    for (const char* word : {"-j", "NFQUEUE", "--queue-num"}) args.emplace_back(word);
    args.push_back(queue);
    // With nothing bound to the queue the packet passes instead of being dropped.
    args.emplace_back("--queue-bypass");
    run_checked(ip_program(), args);
  };

  if (delay.count() == 0) {
    if (found == delayers_.end()) return;
    for (const auto& rule : rules) iptables("-D", rule);
    delayers_.erase(found);
    return;
  }
  if (found != delayers_.end()) {
    found->second->set_delay(delay);
    return;
  }
  auto delayer = std::make_unique<PacketDelayer>(namespace_name(Node::core), delay_queue(link), delay);
  delayers_[link] = std::move(delayer);
  for (const auto& rule : rules) iptables("-A", rule);
}

CoreCounters TestNetwork::core_counters() const {
  auto json = nlohmann::json::parse(nft_json(Node::core));
  CoreCounters c;
  c.a_to_b = count_of(json, "a_to_b");
  c.b_to_a = count_of(json, "b_to_a");
  c.a_to_relay = count_of(json, "a_to_relay");
  c.relay_to_a = count_of(json, "relay_to_a");
  c.b_to_relay = count_of(json, "b_to_relay");
  c.relay_to_b = count_of(json, "relay_to_b");
  c.cut_dropped = count_of(json, "cut_dropped");
  c.loss_dropped = count_of(json, "loss_dropped");
  return c;
}

RouterCounters TestNetwork::router_counters(Side side) const {
  auto json = nlohmann::json::parse(nft_json(router(side)));
  RouterCounters c;
  c.sent_to_peer = count_of(json, "sent_to_peer");
  c.from_peer = count_of(json, "from_peer");
  c.from_relay = count_of(json, "from_relay");
  c.dropped_unsolicited = count_of(json, "dropped_unsolicited");
  return c;
}

std::jthread TestNetwork::thread_in(Node node, std::function<void(std::stop_token)> body) const {
  return thread_in_namespace(namespace_name(node), std::move(body));
}

RuntimeOptions TestNetwork::runtime_options(Node node, RuntimeOptions options) const {
  // The naming hook is the one call the runtime makes on each new thread before it runs anything.
  options.thread_name = [name = namespace_name(node), prefix = node_suffix(node),
                         inner = std::move(options.thread_name)](size_t index) {
    enter_namespace(name);
    std::string given = inner ? inner(index) : std::string();
    return given.empty() ? prefix + "-" + std::to_string(index) : given;
  };
  return options;
}

std::unique_ptr<Process> TestNetwork::spawn(Node node, const std::filesystem::path& program,
                                            const std::vector<std::string>& args, const EnvChanges& env) const {
  std::vector<std::string> full = {"netns", "exec", namespace_name(node), program.string()};
  full.insert(full.end(), args.begin(), args.end());
  return std::make_unique<Process>(ip_program(), full, env);
}

ProcessResult TestNetwork::run(Node node, const std::filesystem::path& program, const std::vector<std::string>& args,
                               const EnvChanges& env) const {
  return spawn(node, program, args, env)->wait();
}

}  // namespace kivo::test::netns
