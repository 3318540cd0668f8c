// Filled in by the stand-in servers.
