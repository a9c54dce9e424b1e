"""The benchmark suite by measurement: floor, start-up, peer, pack, memory;
common holds what they share and report what renders their figures."""
