"""The progress line of -t, -x and -p."""
