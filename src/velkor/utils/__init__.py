"""Shared utilities: tracking-store settings, argument checks, constants and helpers."""
