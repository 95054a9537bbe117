// Removed once the app has sources of its own.
