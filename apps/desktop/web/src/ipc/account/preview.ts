// The preview's account: the state of the account option and the scripted sign-in.
import { arg, type Handlers, type PreviewBackend } from "../../preview/backend";
import type { SettingsPreview } from "../settings/preview";
import type * as T from "./types";

export class AccountPreview {
  account: T.AccountState;

  constructor(
    private readonly backend: PreviewBackend,
    private readonly settings: SettingsPreview,
    /** Stops a running session; signing out ends it first. */
    private readonly stopSession: () => void,
  ) {
    this.account = this.initialAccount(Date.now());
  }

  private initialAccount(now: number): T.AccountState {
    const profile: T.AccountProfile = { userId: "user-1", name: "Lin Wei", email: "lin.wei@example.com", avatarUrl: null, signInMethods: ["email"] };
    const signedOut = (reason: T.AccountState["signedOutReason"], error: T.AccountState["signInError"] = null): T.AccountState => ({
      status: "signedOut", signedOutReason: reason, signIn: null, signInError: error, account: null, refreshedAtMs: null,
    });
    switch (this.backend.options.account) {
      case "signedOut": return signedOut(null);
      case "replaced": return signedOut("replaced");
      case "revoked": return signedOut("revoked");
      case "expired": return signedOut(null, "expired");
      case "loading": return { ...signedOut(null), status: "loading" };
      case "waiting": return { ...signedOut(null), status: "waiting", signIn: this.signInRecord(now) };
      default: return { status: "signedIn", signedOutReason: null, signIn: null, signInError: null, account: profile, refreshedAtMs: now };
    }
  }

  private signInRecord(now: number): NonNullable<T.AccountState["signIn"]> {
    return { confirmationCode: "K7Q-4MZ", url: "https://velmora.example/app/authorize?code=K7Q-4MZ", expiresAtMs: now + 600_000 };
  }

  private setAccount(state: T.AccountState): T.AccountState {
    this.account = state;
    this.backend.emit("account:changed", state);
    return state;
  }

  signIn(): T.AccountState {
    const state = this.setAccount({ ...this.account, status: "waiting", signIn: this.signInRecord(Date.now()), signInError: null });
    this.backend.after(2500, () => {
      if (this.account.status !== "waiting") return;
      this.backend.options.account = "signedIn";
      this.setAccount(this.initialAccount(Date.now()));
      this.settings.configureFromAccount();
    });
    return state;
  }

  signOut(request: T.SignOutRequest): T.AccountState {
    this.stopSession();
    console.info(`[mock] sign out (delete local data: ${request.deleteLocalData})`);
    return this.setAccount({ status: "signedOut", signedOutReason: "userSignedOut", signIn: null, signInError: null, account: null, refreshedAtMs: null });
  }

  handlers() {
    return {
      get_account: () => this.account,
      sign_in: () => this.signIn(),
      cancel_sign_in: () => this.setAccount({ ...this.account, status: "signedOut", signIn: null, signInError: "cancelled" }),
      sign_out: (a) => this.signOut(arg(a, "request")),
      refresh_account: () => this.setAccount({ ...this.account, refreshedAtMs: Date.now() }),
      open_account_page: (a) => {
        console.info(`[mock] would open the website: ${String(a.page)}`);
        return null;
      },
    } satisfies Handlers;
  }
}
