// Entry point of the browser bundle (/pkg/hobby.js, loaded as an ES module). The views'
// renderers start from here once they exist; until then the bundle offers the server-function
// client to the pages.

import { ServerFns } from "./server_fns";

export * from "./server_fns";

export const serverFns = new ServerFns();
