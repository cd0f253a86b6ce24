// The "API local" panel's logic: switch the loopback API on with chosen
// scopes, show its token once, grant an export folder, revoke and disable.
//
// The token is a secret shown once: it lives only in this controller's state,
// is never logged or stored, and every operation but a grant drops it, as does
// a change of session. It stays while the panel is hidden behind another
// section: the user may come back to copy it.
import type { PartialBridge } from '../bridge/bridge';
import { codeOf } from '../bridge/errors';
import { isScopeList, type Scope } from '../bridge/patterns';
import { sessionScope } from './session';

export interface LocalApiState {
  enabled: boolean; port: number | null; tokenId: string | null; token: string | null; scopes: Scope[];
  exportDestinationHandle: string | null; busy: boolean; message: string;
}
export const initialLocalApi: LocalApiState = {
  enabled: false, port: null, tokenId: null, token: null, scopes: [], exportDestinationHandle: null, busy: false, message: '',
};

export const scopeTexts: readonly [Scope, string][] = [
  ['runs:write', 'criar, preparar e cancelar execuções'],
  ['results:read', 'ler resultados locais'],
  ['exports:write', 'exportar resultados para uma pasta concedida'],
];
export const allScopes: Scope[] = scopeTexts.map(([s]) => s);

// Unticking removes a scope; ticking appends it, so the list keeps the order of selection.
export function toggleScope(selected: readonly Scope[], scope: Scope): Scope[] {
  return selected.includes(scope) ? selected.filter((s) => s !== scope) : [...selected, scope];
}

const localApiMessages: Record<string, string> = {
  UNAUTHENTICATED: 'A sessão local não está autenticada para habilitar a API.',
  SCOPE_REQUIRED: 'Os escopos concedidos não permitem esta operação.',
  CONTROL_UNAVAILABLE: 'O serviço de autorização está indisponível.',
  API_TOKEN_REQUEST_INVALID: 'Os escopos solicitados são inválidos.',
  LOCAL_API_ALREADY_ENABLED: 'A API local já está habilitada. Desligue-a antes de criar outro token.',
  LOCAL_API_BIND_FAILED: 'Não foi possível reservar uma porta local para a API.',
  INPUT_STORE_FULL: 'Não há capacidade para outra concessão local de arquivo.',
  EXPORT_DESTINATION_UNAVAILABLE: 'Não foi possível conceder a pasta de exportação selecionada.',
};
export const LOCAL_API_FALLBACK_TEXT = 'Não foi possível concluir a operação da API local com segurança.';

export function localApiErrorMessage(failure: unknown): string {
  const code = codeOf(failure);
  return Object.prototype.hasOwnProperty.call(localApiMessages, code) ? localApiMessages[code] : LOCAL_API_FALLBACK_TEXT;
}

const OFF = { enabled: false, port: null, tokenId: null, exportDestinationHandle: null, scopes: [] as Scope[] };

// The local API belongs to the session that enabled it: a sign-out or another
// sign-in ends it on the native side. So a change of session starts the panel
// over (an answer still on its way belongs to the session before and is
// dropped) and reads the status again.
export function createLocalApiController(publish: (s: LocalApiState) => void, bridge: PartialBridge) {
  let s = initialLocalApi;
  const set = (patch: Partial<LocalApiState>) => {
    s = { ...s, ...patch };
    publish(s);
  };
  const scope = sessionScope(set);
  const setFor = scope.setFor;
  const refresh = async (): Promise<void> => {
    if (s.busy || !bridge.getLocalApiStatus) return;
    const put = setFor();
    set({ busy: true });
    try {
      const st = await bridge.getLocalApiStatus();
      put({ enabled: st.enabled, port: st.port, tokenId: st.tokenId, scopes: st.scopes, token: null, busy: false,
        message: st.enabled ? 'A API local está habilitada.' : 'A API local está desligada.' });
    } catch (e) {
      put({ token: null, busy: false, message: localApiErrorMessage(e) });
    }
  };
  return {
    snapshot: () => s,
    errorMessage: localApiErrorMessage,
    refresh,
    sessionChanged(): Promise<void> {
      scope.end();
      s = initialLocalApi;
      publish(s);
      return refresh();
    },
    async enable(scopes: Scope[]): Promise<void> {
      if (s.busy) return;
      if (!isScopeList(scopes)) {
        set({ message: 'Escolha ao menos um escopo válido para a API local.' });
        return;
      }
      if (!bridge.enableLocalApi) return;
      const put = setFor();
      set({ busy: true, token: null, message: 'Habilitando a API local...' });
      try {
        const t = await bridge.enableLocalApi([...scopes]);
        put({ enabled: true, port: t.port, tokenId: t.tokenId, token: t.token, scopes: t.scopes, busy: false,
          message: 'Copie o token agora. Ele não será mostrado novamente.' });
      } catch (e) {
        put({ enabled: false, port: null, tokenId: null, scopes: [], token: null, busy: false, message: localApiErrorMessage(e) });
      }
    },
    acknowledgeToken(): void {
      if (s.token !== null) set({ token: null, message: 'O token foi removido desta tela.' });
    },
    async disable(): Promise<void> {
      if (s.busy || !s.enabled || !bridge.disableLocalApi) return;
      const put = setFor();
      set({ busy: true, token: null, message: 'Desligando a API local...' });
      try {
        await bridge.disableLocalApi();
        put({ ...OFF, busy: false, message: 'A API local foi desligada e o token foi revogado.' });
      } catch (e) {
        put({ busy: false, message: localApiErrorMessage(e) });
      }
    },
    async revoke(): Promise<void> {
      const tokenId = s.tokenId;
      if (s.busy || tokenId === null || !bridge.revokeLocalApiToken) return;
      const put = setFor();
      set({ busy: true, token: null, message: 'Revogando o token...' });
      try {
        await bridge.revokeLocalApiToken(tokenId);
        put({ ...OFF, busy: false, message: 'O token foi revogado e a API local foi desligada.' });
      } catch (e) {
        put({ busy: false, message: localApiErrorMessage(e) });
      }
    },
    async chooseExportDestination(): Promise<void> {
      if (s.busy || !bridge.selectLocalApiExportDestination) return;
      const put = setFor();
      set({ busy: true });
      try {
        const h = await bridge.selectLocalApiExportDestination();
        if (h === null) put({ exportDestinationHandle: null, busy: false, message: 'Nenhuma pasta foi concedida.' });
        else put({ exportDestinationHandle: h.handle, busy: false, message: 'A pasta de exportação foi concedida à API local.' });
      } catch (e) {
        put({ busy: false, message: localApiErrorMessage(e) });
      }
    },
    // The panel left the page: the token shown once goes for good.
    forgetSecrets(): void {
      if (s.token !== null) set({ token: null });
    },
  };
}
export type LocalApiController = ReturnType<typeof createLocalApiController>;
