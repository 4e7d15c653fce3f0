// The README's tour with a client generated from docs/openapi.json: the types come from
// openapi-typescript, the requests go through openapi-fetch. Every answer is read through
// the document's types, with no cast:
//
//   cd docs/examples
//   npx openapi-typescript ../openapi.json -o api.d.ts
//   npx tsc --noEmit --strict --module nodenext --target es2022 client-tour.ts
//
// (the test command type-checks it so against the checked-in document). tour() runs it
// against a local run whose users the tour's first lines added.
import createClient from "openapi-fetch";
import type { paths } from "./api.js";

const olive = "0e4f6a8c-2b1d-4e3f-9a5b-7c6d8e9f0a12"; // the console owner the run seeds
const mona = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6"; // a drive manager
const una = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a"; // a user
const pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10"; // the seeded pool
const as = (user: string) => ({ "X-UserId": user });

function must<T>(what: string, value: T | undefined): T {
  if (value === undefined) throw new Error(`${what}: no answer`);
  return value;
}

// `baseUrl`: the run's internal listener, "http://127.0.0.1:16080" at offset 0.
export async function tour(baseUrl: string): Promise<void> {
  const api = createClient<paths>({ baseUrl });
  // The daemon knows una once the identity service has told it of her.
  for (;;) {
    const me = await api.GET("/api/v1/users/me", { headers: as(una) });
    if (me.response.ok) break;
    await new Promise((done) => setTimeout(done, 1000));
  }
  // A personal drive for una from her storage profile, and the shared drive "Team".
  const user = await api.GET("/api/v1/users/{userId}", { params: { path: { userId: una } }, headers: as(mona) });
  const profile: string = must("users/{userId}", user.data).data.appliedStorageProfile.id;
  await api.POST("/api/v1/systems/storage/personal", {
    headers: as(mona),
    body: { storageProfile: { id: profile, quota: 5, storagePoolId: pool } },
  });
  const team = await api.POST("/api/v1/shared", {
    headers: as(mona),
    body: { name: "Team", quota: 5, storagePoolId: pool, members: [{ id: una, role: "editor" }] },
  });
  const teamId: string = must("shared", team.data).data.id;
  console.log(`Team: ${teamId}`);

  // rsync on, with its account.
  await api.PUT("/api/v2/services/rsync/settings", { headers: as(mona), body: { enable: true } });
  await api.PATCH("/api/v2/services/rsync/settings", {
    headers: as(mona),
    body: { rsyncAccount: { username: "rsyncer", password: "Rsync-Pass-123" } },
  });

  // A folder "docs" in una's drive (the upload itself is tus-upload.mjs's), then a ranged
  // read of the uploaded photo: the in-drive path is encoded once here, the client encodes
  // it again as it sends it.
  await api.POST("/api/v1/resources/mydrive/{resourcePath}", { params: { path: { resourcePath: "docs" } }, headers: as(una) });
  const drives = must("drives", (await api.GET("/api/v2/drives", { headers: as(una) })).data).drives;
  const personal = drives.find((d) => d.type === "personal");
  if (personal === undefined) throw new Error("una has no personal drive");
  const part = await api.GET("/api/v2/drives/{driveId}/files/{filePath}/content", {
    params: { path: { driveId: personal.id, filePath: encodeURIComponent("/docs/photo.jpg") } },
    headers: { ...as(una), Range: "bytes=0-99" },
    parseAs: "arrayBuffer",
  });
  console.log(`first bytes: ${part.response.status} ${part.response.headers.get("Content-Range")}`);

  // A share link of the folder and a guest's download through it.
  await api.POST("/api/v1/file-sharing/enable", { headers: as(olive) });
  const link = await api.POST("/api/v1/file-sharing/links", { headers: as(una), body: { type: "public", path: "/mydrive/docs" } });
  const token: string = must("links", link.data).data.token;
  const auth = await api.POST("/api/v1/file-sharing/public/auth", {
    params: { query: { token } },
    body: { authType: "public" },
  });
  const jwt: string = must("public/auth", auth.data).data.accessToken;
  const copy = await api.GET("/api/v1/file-sharing/public/files/{resourcePath}", {
    params: { path: { resourcePath: "docs/photo.jpg" }, query: { token } },
    headers: { JWT: jwt },
    parseAs: "blob",
  });
  console.log(`guest's copy: ${copy.response.status}`);

  // A phone's backup folder and the query that finds its photo by name, size and time.
  await api.POST("/api/v2/photo-backup/{deviceId}/folder", {
    params: { path: { deviceId: "una-phone-0001" } },
    headers: as(una),
    body: { folder: "Phone Photos" },
  });
  const found = await api.GET("/api/v2/photo-backup/{deviceId}/query-files", {
    params: { path: { deviceId: "una-phone-0001" }, query: { filename: "IMG_0001.jpg", size: 1048576, mtime: 1780309230 } },
    headers: as(una),
  });
  console.log(`found: ${JSON.stringify(found.data)}`);
}
