// A routing plan in the service's own names, so that the page shows its server and country
// names and flags. Entries are on loopback; the page never sends traffic to exits.
const iran = (entry, exit, country, middle, up = true) => ({
  id: entry + ">" + exit,
  entry,
  entry_to_via_ms: 0,
  via_to_exit_ms: 0,
  exit,
  exit_country: country,
  iran_ip: false,
  endpoint: "",
  exit_pubkey: "",
  entry_to_exit_ms: middle,
  path_loss: 0.01,
  path_jitter_ms: 2,
  up,
});

export const PLAN = {
  entries: [
    { name: "respina", ip: "127.0.0.11", country: "IR" },
    { name: "liara", ip: "127.0.0.12", country: "IR" },
    { name: "arvan", ip: "127.0.0.13", country: "IR" },
  ],
  routes: [
    iran("respina", "germany", "DE", 48),
    iran("respina", "france", "FR", 55),
    iran("liara", "main", "AT", 52),
    iran("liara", "genuva", "CH", 60),
    { ...iran("arvan", "aws-sto", "SE", 70, false), reason: "Maintenance until 18:00." },
    iran("arvan", "turkey", "TR", 45),
    // A relayed route: the client refuses it, so the page never lists it.
    { ...iran("respina", "germany2", "DE", 66), via: "arvan" },
  ],
  device: {
    address_prefix: "10.66.66.",
    dns: ["10.66.66.1"],
    mtu: 1420,
    server_public_key: "",
    endpoint: "127.0.0.11:51820",
    keepalive: 25,
    server_address: "10.66.66.1",
    tunnel_api: "",
  },
};
