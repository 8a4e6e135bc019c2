'use strict';

// The directory diff's magic, for those that must tell a container without
// loading the addon.
exports.kMagic = 'ZELTADIR1';
