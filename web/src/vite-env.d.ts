/// <reference types="vite/client" />

// The application version, from the VERSION file at the top of the tree.
declare const __APP_VERSION__: string;
