// The distributable edition's agent end to end on loopback: telvo-id,
// telvo-rele, the headless agent with its fixed ID, diallers that dial it by
// ID through telvo-id, and chromium as the technician (the password exchange
// runs in telvo_peer_ponte, the technician shell's side). Inside a network
// namespace with only loopback, like agente.teste.mjs.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_AGENTE', {
  nome: 'agente distribuível: sessões de ponta a ponta dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (m.pronto() && m.temDist() ? ''
    : 'faltam telvo-id/telvo-rele/telvo-agente-teste/telvo_peer_ponte/telvo_agente_discador (TELVO_BUILD), ca-dev ou /usr/bin/chromium'),
})) {
  const SENHA = 'cavalo bateria grampo';
  const banca = m.montarBancada('telvo-agente-dist-e2e-');

  const contar = (ag, evento) => ag.linhas.filter((l) => l.evento === evento).length;
  async function esperarFim(ag, antes, ms = 15000) {
    const ate = Date.now() + ms;
    while (contar(ag, 'fim') <= antes && Date.now() < ate) await m.esperaMs(100);
    return contar(ag, 'fim') > antes;
  }
  async function agenteDist(args) {
    const ag = m.subirAgente(banca.id.base, ['--distribuivel', ...args]);
    const ident = await ag.esperar((l) => l.evento === 'id', 10000);
    assert.ok(ident, 'o agente não registrou: ' + ag.stderr());
    assert.match(ident.id, /^[1-9][0-9]{8}$/);
    return { ag, id: ident.id };
  }
  // One dial of `discador` (a seed) up to its outcome at the technician's
  // page. `senha` null: the technician types none.
  async function sessao(a, discador, senha, prazoMs) {
    const d = await m.discar(banca.id.base, a.id, discador);
    const pagina = await banca.nav.pagina();
    const r = await m.tecnicoDist(pagina, { bilhete: d.bilhete, sessao: d.sessao, senha, prazoMs });
    return { pagina, r, quem: d.quem };
  }
  // A session the technician leaves once released; the agent must end it.
  async function liberadaESair(a, discador, senha) {
    const n = contar(a.ag, 'fim');
    const { pagina, r, quem } = await sessao(a, discador, senha);
    assert.ok(r.liberado, `não liberou: ${r.erro} ${JSON.stringify(r.aceites)} / ${JSON.stringify(a.ag.linhas.slice(-4))} / ${a.ag.stderr().slice(-1500)}`);
    const ses = await a.ag.esperar((l) => l.evento === 'sessao' && l.quem === quem && l.codigo === r.codigo, 3000);
    assert.ok(ses, 'o agente não abriu a sessão de ' + quem + ' com o código ' + r.codigo);
    await pagina.evaluate(() => window.sair());
    assert.ok(await esperarFim(a.ag, n), 'o agente não encerrou quando o técnico saiu');
    await pagina.close();
    return { r, ses };
  }
  // An attempt that must end unreleased at the page and at the agent.
  async function naoLiberada(a, discador, senha) {
    const n = contar(a.ag, 'fim');
    const nSessao = contar(a.ag, 'sessao');
    const s = await sessao(a, discador, senha);
    assert.ok(!s.r.liberado, 'liberou sem poder');
    assert.ok(s.r.pareado, 'a tentativa nem chegou ao agente: ' + s.r.erro);
    assert.ok(await esperarFim(a.ag, n), 'o agente não encerrou a tentativa');
    assert.equal(contar(a.ag, 'sessao'), nSessao, 'o agente abriu a sessão');
    await s.pagina.close();
    return s;
  }

  test('distribuível, senha: a certa libera sem perguntar; a errada falha na página e no agente; sem senha, "sem_resposta"', async () => {
    const a = await agenteDist(['--politica', 'senha', '--senha', SENHA, '--prazo-decisao-ms', '2000']);
    const ana = m.sementeDoDiscador('ana');
    try {
      const { r, ses } = await liberadaESair(a, ana, SENHA);
      assert.deepEqual(r.aceites, ['liberado']);
      assert.equal(ses.modo, 'ver');  // the local user did not allow control
      const errada = await naoLiberada(a, ana, 'outra senha qualquer');
      // The reason comes before the connection closes.
      assert.deepEqual(errada.r.aceites, ['senha_errada']);
      // Nothing typed: nothing decides, and the decision time runs out.
      const calado = await naoLiberada(a, ana, null);
      assert.deepEqual(calado.r.aceites, ['sem_resposta']);
      assert.equal(contar(a.ag, 'aceite'), 0, 'a política "senha" não pergunta a ninguém');
      // The agent went back to listening.
      await liberadaESair(a, ana, SENHA);
    } finally {
      await a.ag.parar();
    }
  });

  test('distribuível: cinco senhas erradas travam aquele discador, só ele', async () => {
    const a = await agenteDist(['--politica', 'senha', '--senha', SENHA]);
    const bruno = m.sementeDoDiscador('bruno');
    try {
      for (let i = 0; i < 5; i++) await naoLiberada(a, bruno, 'chute ' + i);
      // Now even the right password from him is dropped before any session.
      const n = contar(a.ag, 'fim');
      const travado = await sessao(a, bruno, SENHA, 5000);
      assert.ok(!travado.r.liberado && !travado.r.pareado, 'o discador travado chegou ao agente');
      assert.match(a.ag.stderr(), new RegExp(travado.quem + ' em espera por tentativas \\(\\d+s\\); ignoro a discagem'));
      assert.equal(contar(a.ag, 'fim'), n);
      await travado.pagina.close();
      // Someone else still gets through.
      await liberadaESair(a, m.sementeDoDiscador('carla'), SENHA);
    } finally {
      await a.ag.parar();
    }
  });

  test('distribuível, aceite: a recusa chega como "recusado"; a próxima aceita libera', async () => {
    const a = await agenteDist(['--politica', 'aceite', '--aceite', 'recusar,aceitar']);
    const davi = m.sementeDoDiscador('davi');
    try {
      const recusada = await naoLiberada(a, davi, null);
      assert.deepEqual(recusada.r.aceites, ['aguardando', 'recusado']);
      assert.equal(a.ag.linhas.find((l) => l.evento === 'aceite').quem, recusada.quem);
      const { r } = await liberadaESair(a, davi, null);
      assert.deepEqual(r.aceites, ['aguardando', 'liberado']);
      // The person was shown the code the technician reads out.
      const perguntas = a.ag.linhas.filter((l) => l.evento === 'aceite');
      assert.equal(perguntas.length, 2);
      assert.equal(perguntas[1].codigo, r.codigo, 'a pessoa e o técnico não veem o mesmo código');
    } finally {
      await a.ag.parar();
    }
  });

  // Policy "os_dois" with a person who never answers: the list refuses
  // before anyone is asked; for a listed dialler the unanswered question
  // leaves the password open.
  test('distribuível: quem não está na lista de IDs é recusado sem pergunta; quem está entra', async () => {
    const eva = m.sementeDoDiscador('eva');
    const idEva = await m.idDoDiscador(banca.id.base, eva);
    const a = await agenteDist(['--politica', 'os_dois', '--aceite', 'calar', '--senha', SENHA, '--lista', idEva]);
    try {
      const fora = await naoLiberada(a, m.sementeDoDiscador('fabio'), SENHA);
      assert.deepEqual(fora.r.aceites, ['recusado']);
      assert.match(a.ag.stderr(), new RegExp(fora.quem + ' fora da lista de IDs permitidos; recusado sem perguntar'));
      assert.equal(contar(a.ag, 'aceite'), 0, 'perguntou por quem está fora da lista');
      const { r } = await liberadaESair(a, eva, SENHA);
      assert.deepEqual(r.aceites, ['aguardando', 'liberado']);
      assert.equal(contar(a.ag, 'aceite'), 1);
    } finally {
      await a.ag.parar();
    }
  });

  // Policy "os_dois" with a person who accepts at once: the release may come
  // before the technician's password exchange ends, which must still end.
  test('distribuível, os dois: a pessoa aceita antes do fim da troca de senha e o técnico confia', async () => {
    const a = await agenteDist(['--politica', 'os_dois', '--aceite', 'aceitar', '--senha', SENHA]);
    try {
      for (let i = 0; i < 2; i++) await liberadaESair(a, m.sementeDoDiscador('gil'), SENHA);
    } finally {
      await a.ag.parar();
    }
  });
}
