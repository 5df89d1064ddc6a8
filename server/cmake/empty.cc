// Placeholder translation unit for a library whose areas are not built yet.
