"""The test suite: explaining, diagnosing, comparing and interpreting models."""
