#pragma once

class ICatalog;

// The one catalog object of the current catalog database, opened on first
// use; null when there is no store id or store type, or the database will not
// open (the next call tries again). Safe from any thread.
ICatalog* getCatalog();
