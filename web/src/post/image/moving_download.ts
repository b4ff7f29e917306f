// A download that may take as long as the line needs while it keeps moving: it fails only
// when `stall_ms` pass without a byte (or, before the first, without the answer's headers).
// A slow phone line brings a few hundred kilobytes in minutes; a dead one never ends.

export class DownloadStalled extends Error {}

export async function moving_download(url: string, stall_ms: number, fetch_fn: typeof fetch = fetch): Promise<ArrayBuffer> {
  const abort = new AbortController();
  let stalled = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const rearm = () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      stalled = true;
      abort.abort();
    }, stall_ms);
  };
  rearm();
  try {
    const response = await fetch_fn(url, { signal: abort.signal });
    if (!response.ok) throw new Error(`${url}: status ${response.status}`);
    if (response.body === null) return await response.arrayBuffer();
    rearm();
    const reader = response.body.getReader();
    const chunks: Uint8Array[] = [];
    let length = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      rearm();
      chunks.push(value);
      length += value.byteLength;
    }
    const bytes = new Uint8Array(length);
    let at = 0;
    for (const chunk of chunks) {
      bytes.set(chunk, at);
      at += chunk.byteLength;
    }
    return bytes.buffer;
  } catch (e) {
    if (stalled) throw new DownloadStalled(`${url}: nothing came for ${stall_ms} ms`);
    throw e;
  } finally {
    if (timer !== null) clearTimeout(timer);
  }
}
