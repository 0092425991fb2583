"""Test harness: spy clients, a fake clock, row decoding and emulator helpers."""
