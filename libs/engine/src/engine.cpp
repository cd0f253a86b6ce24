// The engine library: source import, matching and export.
