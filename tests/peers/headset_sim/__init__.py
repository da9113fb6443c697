"""A simulated headset for vorn's tests: the device side of ADB over TCP."""
