// The account and its sign-in.

export interface AccountProfile {
  userId: string;
  name: string;
  email: string | null;
  avatarUrl: string | null;
  signInMethods: string[];
}

export interface AccountState {
  status: "loading" | "signedOut" | "waiting" | "signedIn";
  signedOutReason: "userSignedOut" | "replaced" | "revoked" | null;
  signIn: { confirmationCode: string; url: string; expiresAtMs: number } | null;
  signInError: "expired" | "cancelled" | "network" | "server" | null;
  account: AccountProfile | null;
  refreshedAtMs: number | null;
}

export interface SignOutRequest {
  deleteLocalData: boolean;
}
