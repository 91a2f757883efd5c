// Serves the built pages on the browser preview runtime.
import { fileURLToPath } from "node:url";
import { startStaticServer } from "./static-server.mjs";

const dist = fileURLToPath(new URL("../../dist", import.meta.url));
const wanted = Number(process.env.VELM_PREVIEW_PORT ?? 5174);
let server;
try {
  server = await startStaticServer(dist, wanted);
} catch (error) {
  if (error?.code !== "EADDRINUSE") throw error;
  console.log(`preview: port ${wanted} is busy; using a free one`);
  server = await startStaticServer(dist, 0);
}
const { url } = server;
console.log(`preview: open ${url}/ (overlay: ${url}/overlay.html, tray: ${url}/tray.html)`);
